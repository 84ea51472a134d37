#include "internal/admincore/client.h"

namespace brantel::admincore {

Result<Client> New(admincore::Config config) {
  auto checked = checkedConfig(std::move(config));
  if (!checked) return base::Fail(checked.error());
  return Client(std::move(*checked));
}

}  // namespace brantel::admincore
