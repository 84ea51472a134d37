#include "internal/keystore/keystore.h"

namespace brantel::keystore {

base::Status PlatformStore::Delete(std::string_view ref) const {
  if (auto ok = ValidateRef(ref); !ok) return ok;
  return base::Fail("platform key store is not available in this build");
}

base::Result<std::vector<std::uint8_t>> PlatformStore::Get(std::string_view ref) const {
  if (auto ok = ValidateRef(ref); !ok) return base::Fail(ok.error());
  return base::Fail("platform key store is not available in this build");
}

base::Status PlatformStore::Put(std::string_view ref, std::span<const std::uint8_t>) const {
  if (auto ok = ValidateRef(ref); !ok) return ok;
  return base::Fail("platform key store is not available in this build");
}

}  // namespace brantel::keystore
