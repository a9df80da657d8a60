// The conversion of one page (interim: the input is opened and checked to
// exist, but pages cannot be rendered yet).
#include "lumotopnm.h"

#include "ByteStream.h"
#include "GException.h"

void convert(const char *from, const char *)
{
  StdioByteStream in(from, "rb");
  G_THROW("Cannot render the requested image");
}
