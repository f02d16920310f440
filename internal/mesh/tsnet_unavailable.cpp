// Build without the mesh bridge: only the direct node exists.
#include "mesh/node.h"

#include <cstdlib>

namespace mesh {

void SetLogUploadOff() { ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1); }

base::Result<std::unique_ptr<Node>> NewTsnet(asio::any_io_executor, const Settings&) {
  return base::Error(
      "Der Quazeno®-Netzknoten ist in dieser Ausgabe des Programms nicht enthalten "
      "(nur direct:// steht zur Verfügung).");
}

}  // namespace mesh
