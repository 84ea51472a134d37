/*
 * Closing the wrapper closes the wrapped connection and then runs the stored stop and release
 * functions. This happens on the first Close whether a caller, the destructor or the context
 * watcher starts it. A mutex-guarded done flag lets only the first Close move both functions out.
 * releaseOnDone builds the wrapper, arms a context watcher that holds it weakly, and passes the
 * watcher's stop to setStop.
 */
#include "internal/admincore/released_conn.h"

#include <utility>

namespace brantel::admincore {

releasedConn::releasedConn(std::shared_ptr<netio::Conn> wrapped, std::function<void()> release)
    : conn_(std::move(wrapped)), release_(std::move(release)) {}

releasedConn::~releasedConn() {
  bool done;
  {
    std::lock_guard lk(mu_);
    done = done_;
  }
  if (!done) (void)releasedConn::Close();
}

bool releasedConn::setStop(std::function<bool()> stop) {
  std::lock_guard lk(mu_);
  if (done_) return false;
  stop_ = std::move(stop);
  return true;
}

Status releasedConn::Close() {
  // Every call closes the wrapped connection and returns its status; only the stop and release
  // side is limited to the first call.
  auto st = conn_->Close();
  std::function<void()> release;
  std::function<bool()> stop;
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      done_ = true;
      release = std::move(release_);
      stop = std::move(stop_);
    }
  }
  // Both run outside the lock, so a release or stop that calls back into this wrapper does not
  // block on mu_.
  if (stop) (void)stop();
  if (release) release();
  return st;
}

void* releasedConn::Facet(const std::type_info& type) {
  if (type == typeid(netio::CloseWriter)) return netio::FacetOf<netio::CloseWriter>(*conn_);
  if (type == typeid(netio::ConnectionStateSource)) return netio::FacetOf<netio::ConnectionStateSource>(*conn_);
  if (type == typeid(netio::HandshakeRunner)) return netio::FacetOf<netio::HandshakeRunner>(*conn_);
  if (type == typeid(netio::SessionScoper)) return netio::FacetOf<netio::SessionScoper>(*conn_);
  return conn_->Facet(type);
}

std::shared_ptr<releasedConn> releaseOnDone(const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
                                            std::function<void()> release) {
  auto wrapped = std::make_shared<releasedConn>(std::move(conn), std::move(release));
  // The watcher holds the wrapper weakly: a dropped session is not kept
  // alive by its request's context.
  std::weak_ptr<releasedConn> weak = wrapped;
  auto handle = std::make_shared<base::AfterFuncHandle>(base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) netio::CloseInBackground(std::move(c));
  }));
  // False means Close already ran, for example because the context ended at once and the
  // background close finished first, so the watcher is stopped here.
  if (!wrapped->setStop([handle] { return handle->Stop(); })) (void)handle->Stop();
  return wrapped;
}

}  // namespace brantel::admincore
