#include "mesh/node.h"

namespace mesh {

base::Result<std::unique_ptr<Node>> New(asio::any_io_executor ex, const Settings& s) {
  if (s.controlURL.rfind("direct://", 0) == 0) return NewDirect(std::move(ex), s);
  return NewTsnet(std::move(ex), s);
}

}  // namespace mesh
