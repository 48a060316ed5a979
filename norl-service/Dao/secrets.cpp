// Passwords of the connection strings given to Connect, kept so that no text
// the driver writes reaches a log line or a caller with one in it.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Dao/driver.h"
#include "textutil/textutil.h"

namespace Dao::driver {
namespace {

constexpr std::string_view kMask = "xxxxx";

// The passwords as written and percent-decoded. The driver quotes a password
// in some of its errors (one with unescaped characters, say).
std::mutex secretsMutex;
std::vector<std::string> secrets;  // GUARDED_BY(secretsMutex)

}  // namespace

void RememberSecrets(std::string_view url) {
  std::lock_guard lock(secretsMutex);
  for (auto password : textutil::ConnectionPasswords(url)) {
    std::vector<std::string> forms{std::string(password)};
    if (auto decoded = textutil::PercentDecode(password)) forms.push_back(std::move(*decoded));
    for (auto& secret : forms)
      if (!secret.empty() && std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
        secrets.push_back(std::move(secret));
  }
  // Longest first, so that a password containing another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string MaskSecrets(std::string text) {
  std::lock_guard lock(secretsMutex);
  for (const auto& secret : secrets)
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  return text;
}

}  // namespace Dao::driver
