// Provider publication of a session module.
#include "remote/session_module.h"

namespace remote {

void SessionModule::PublishProvider(std::string name, Provider* provider) {
  // Names are not checked for duplicates; entries keep the order they were published in.
  providers_.emplace_back(std::move(name), provider);
}

// Linear scan ignoring case; when two names match, the one published first wins.
Provider* SessionModule::FindProvider(std::string_view name) const {
  for (const auto& [n, p] : providers_)
    if (EqualsIgnoreCase(n, name)) return p;
  return nullptr;
}

std::vector<std::string> SessionModule::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& entry : providers_) names.push_back(entry.first);
  return names;
}

// Compares pointers; a provider published under several names gives the first of them.
std::string SessionModule::PublishedName(const Provider* provider) const {
  for (const auto& [name, p] : providers_)
    if (p == provider) return name;
  return {};
}

}  // namespace remote
