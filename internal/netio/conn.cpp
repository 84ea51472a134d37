#include "internal/netio/conn.h"

#include <system_error>
#include <thread>

namespace brantel::netio {

void CloseInBackground(std::shared_ptr<Conn> conn) {
  if (!conn) return;
  try {
    std::thread([conn] { (void)conn->Close(); }).detach();
  } catch (const std::system_error&) {
    (void)conn->Close();
  }
}

CloseOnDone::CloseOnDone(const base::Context& ctx, const std::shared_ptr<Conn>& conn) : armed_(true) {
  std::weak_ptr<Conn> weak = conn;
  handle_ = base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) CloseInBackground(std::move(c));
  });
}

CloseOnDone::CloseOnDone(CloseOnDone&& other) noexcept
    : handle_(std::move(other.handle_)), armed_(std::exchange(other.armed_, false)) {}

CloseOnDone& CloseOnDone::operator=(CloseOnDone&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::move(other.handle_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

CloseOnDone::~CloseOnDone() { Release(); }

bool CloseOnDone::Release() {
  if (!armed_) return false;
  armed_ = false;
  return handle_.Stop();
}

}  // namespace brantel::netio
