// Output capture: stream buffers that route by thread, and the diversion of
// descriptor 1.
#include "capture.h"

#include <iostream>
#include <mutex>

#include "vesh/platform/platform.h"
#include "vesh/platform/console.h"

namespace tally::detail {
namespace {

thread_local std::string* t_target = nullptr;

// Stands in for the buffer of a standard stream while checks run: what a
// thread with a capture target writes goes there, everything else to the
// buffer it replaced.
class CaptureBuf final : public std::streambuf {
 public:
  explicit CaptureBuf(std::streambuf* original) : original_(original) {}
  std::streambuf* original() const { return original_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (t_target != nullptr) {
      t_target->append(s, static_cast<std::size_t>(n));
      return n;
    }
    std::lock_guard lock(mutex_);
    return original_->sputn(s, n);
  }

  int sync() override {
    if (t_target != nullptr) return 0;
    std::lock_guard lock(mutex_);
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
  std::mutex mutex_;
};

struct Stream {
  std::ostream& stream;
  std::unique_ptr<CaptureBuf> buf;
};

}  // namespace

void set_capture_target(std::string* target) { t_target = target; }

struct CaptureScope::Installed {
  // std::clog is captured with std::cerr: both write to standard error, and a
  // check that logs expects its lines beside its other output.
  Stream streams[3] = {{std::cout, nullptr}, {std::cerr, nullptr}, {std::clog, nullptr}};
};

CaptureScope::CaptureScope(bool active) {
  if (!active || dynamic_cast<CaptureBuf*>(std::cout.rdbuf()) != nullptr) return;
  installed_ = std::make_unique<Installed>();
  for (Stream& s : installed_->streams) {
    s.stream.flush();
    s.buf = std::make_unique<CaptureBuf>(s.stream.rdbuf());
    s.stream.rdbuf(s.buf.get());
  }
}

CaptureScope::~CaptureScope() {
  if (!installed_) return;
  for (Stream& s : installed_->streams) s.stream.rdbuf(s.buf->original());
}

void CaptureScope::keep_for_good() { (void)installed_.release(); }

StdoutDiversion::StdoutDiversion() : diverted_(false) {
  // What the streams hold goes out where it was written for.
  std::cout.flush();
  diverted_ = vesh::platform::divert_stdout();
}

StdoutDiversion::~StdoutDiversion() {
  if (!diverted_) return;
  std::cout.flush();
  vesh::platform::restore_stdout();
}

}  // namespace tally::detail
