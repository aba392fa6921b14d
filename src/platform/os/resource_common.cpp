// Bytes registered as resources: how the native build carries the programs it
// embeds, and how a test puts other bytes in their place.
#include <map>
#include <mutex>
#include <utility>

#include "platform/os/os.h"

namespace vk::os {

// The module's own resources (Windows); nothing elsewhere.
bool FindModuleResource(const std::wstring& type, int id, ResourceBytes& bytes);

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::wstring, int>, ResourceBytes> entries;
};
// Built on first use: registrations run from static initialisers of other files.
Registry& TheRegistry() {
  static Registry r;
  return r;
}
}  // namespace

ResourceBytes RegisterResourceBytes(const std::wstring& type, int id, const std::uint8_t* data, std::size_t size) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  ResourceBytes& slot = r.entries[{type, id}];
  const ResourceBytes before = slot;
  slot = ResourceBytes{data, size};
  return before;
}

void UnregisterResourceBytes(const std::wstring& type, int id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.entries.erase({type, id});
}

bool FindResourceBytes(const std::wstring& type, int id, ResourceBytes& bytes) {
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.entries.find({type, id});
    if (it != r.entries.end() && it->second.Data) {
      bytes = it->second;
      return true;
    }
  }
  return FindModuleResource(type, id, bytes);
}

}  // namespace vk::os
