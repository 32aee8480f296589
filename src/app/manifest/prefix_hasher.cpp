/*
 * Computes the Base64 SHA-1 of a file's chunks on a worker thread while the caller is still
 * announcing which of them may be read. Ready sets a chunk's flag and wakes the worker, which
 * takes the chunks in list order, reads each range and feeds it to the digest, so the order of the
 * Ready calls does not change the hash. Finish blocks until the worker has stored a hash or an
 * error. mu_ guards the flags, the abandoned mark and the result, and one condition variable
 * serves both directions.
 */
#include "app/manifest/prefix_hasher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/manifest/unique_fd.hpp"
#include "base/encoding.hpp"

namespace trel::app::manifest {
namespace {

constexpr size_t kBlock = 1 << 20;

struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

PrefixHasher::PrefixHasher(std::string path, std::vector<ranger::ByteRange> chunks)
    : path_(std::move(path)), chunks_(std::move(chunks)), ready_(chunks_.size(), false) {
  // Started in the body, so that path_, chunks_ and the one flag per chunk are in place before
  // run() reads them.
  worker_ = std::thread([this] { run(); });
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void PrefixHasher::Ready(int index) {
  {
    std::lock_guard lock(mu_);
    ready_.at(static_cast<size_t>(index)) = true;
  }
  cv_.notify_all();
}

base::Result<std::string> PrefixHasher::Finish() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void PrefixHasher::run() {
  auto finish = [&](base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    cv_.notify_all();
  };
  auto fail = [&](base::Error e) {
    finish(base::Fail(base::Errorf("failed to calculate hash: {}", e)));
  };
  int raw = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return fail(base::Errorf("failed to open file: {}", base::SysError("open", path_, errno)));
  detail::UniqueFd fd(raw);
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    return fail(base::Error::New("sha1 unavailable"));
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  for (size_t i = 0; i < chunks_.size(); i++) {
    {
      std::unique_lock lock(mu_);
      // SHA-1 depends on byte order, so an unannounced chunk holds back those after it. Testing
      // abandoned_ here lets the destructor's join return when a Ready never comes.
      cv_.wait(lock, [&] { return ready_[i] || abandoned_; });
      if (abandoned_) return;
    }
    for (int64_t at = chunks_[i].From; at <= chunks_[i].To;) {
      // To is inclusive, hence the + 1: a range from 0 to 999 asks for 1000 bytes.
      size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, chunks_[i].To - at + 1));
      ssize_t n = ::pread(fd.get(), buf.get(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(base::Errorf("failed to copy file: {}", base::SysError("read", path_, errno)));
      if (n == 0)
        return fail(
            base::Errorf("failed to copy file: {} ends before {} bytes", path_, chunks_[i].To + 1));
      EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
      at += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  finish(base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len)));
}

}  // namespace trel::app::manifest
