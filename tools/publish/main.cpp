// kestrova: the operators' tool for keys, signed catalogs and releases.
#include "options.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return kestrova::tool::runTool(kestrova::platform::programArguments(argc, argv));
}
