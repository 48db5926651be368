/*
 * Decides for each file-system call whether it fails with a chosen errno or goes on to the layer
 * below. Each call first asks check(), which counts it and walks the rules in the order they were
 * added; a nonzero answer becomes the returned error. Opened files are wrapped, so their calls
 * obey the same rules and counts. One mutex guards both, held for the decision but not during the
 * call below.
 */
#include "libs/kelv/client/fs/fault_fs_testing.hpp"

namespace kelv::client::fs {

namespace {

base::Error injected(std::string_view op, const std::string& path, int err) {
  return base::Error::fromErrno(fmt::format("{} {}", op, path), err);
}

class FaultFile final : public File {
 public:
  // The file owns the one below but only refers to the FaultFs, which must therefore outlive every
  // file it hands out.
  FaultFile(FaultFs& fs, std::unique_ptr<File> f) : fs_(fs), f_(std::move(f)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (int e = fs_.check(FaultFs::Op::Read, f_->Name()))
      return std::unexpected(injected("read", f_->Name(), e));
    return f_->Read(buf);
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (int e = fs_.check(FaultFs::Op::Seek, f_->Name()))
      return std::unexpected(injected("seek", f_->Name(), e));
    return f_->Seek(offset, whence);
  }
  base::Result<void> Write(std::span<const char> data) override {
    // An injected failure returns before anything reaches the file below, so no part of the data
    // is written.
    if (int e = fs_.check(FaultFs::Op::Write, f_->Name()))
      return std::unexpected(injected("write", f_->Name(), e));
    return f_->Write(data);
  }
  base::Result<void> Sync() override {
    if (int e = fs_.check(FaultFs::Op::Sync, f_->Name()))
      return std::unexpected(injected("sync", f_->Name(), e));
    return f_->Sync();
  }
  base::Result<void> Close() override {
    // The file is closed below whatever is injected, as a failing close(2) also releases it.
    auto r = f_->Close();
    // The injected error takes precedence over the result of the real close. The name is read
    // after that close, so it must still be available then.
    if (int e = fs_.check(FaultFs::Op::Close, f_->Name()))
      return std::unexpected(injected("close", f_->Name(), e));
    return r;
  }
  const std::string& Name() const override { return f_->Name(); }

 private:
  FaultFs& fs_;
  std::unique_ptr<File> f_;
};

}  // namespace

// Rules add up: a later one for the same calls does not replace an earlier one.
void FaultFs::fail(Op op, std::string pathPart, int err, int skip, int times) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{op, std::move(pathPart), err, skip, times});
}

// The call counts are kept; only the rules go.
void FaultFs::clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

int FaultFs::calls(Op op) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// The first matching rule with no skips left decides. With skip 2 and times 1, the first two
// matching calls pass, the third fails and uses the rule up, and later ones pass.
int FaultFs::check(Op op, const std::string& path) {
  std::lock_guard lk(mu_);
  calls_[op]++;
  for (Rule& r : rules_) {
    // An empty pathPart is found in any path, so such a rule covers all calls of its op.
    if (r.op != op || path.find(r.pathPart) == std::string::npos || r.times == 0) continue;
    if (r.skip > 0) {
      // The search goes on after a skip, so a later rule can still fail this same call.
      --r.skip;
      continue;
    }
    // A negative count is left alone, so it never reaches the 0 that marks a spent rule.
    if (r.times > 0) --r.times;
    return r.err;
  }
  return 0;
}

base::Result<FileInfo> FaultFs::Stat(const std::string& path) {
  if (int e = check(Op::Stat, path)) return std::unexpected(injected("stat", path, e));
  return inner_->Stat(path);
}
base::Result<void> FaultFs::Mkdir(const std::string& path, mode_t mode) {
  if (int e = check(Op::Mkdir, path)) return std::unexpected(injected("mkdir", path, e));
  return inner_->Mkdir(path, mode);
}
base::Result<void> FaultFs::MkdirAll(const std::string& path, mode_t mode) {
  if (int e = check(Op::MkdirAll, path)) return std::unexpected(injected("mkdir", path, e));
  return inner_->MkdirAll(path, mode);
}
base::Result<std::unique_ptr<File>> FaultFs::Open(const std::string& path) {
  if (int e = check(Op::Open, path)) return std::unexpected(injected("open", path, e));
  auto f = inner_->Open(path);
  // A real failure is returned unchanged, as there is no file to wrap.
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(*f)));
}
base::Result<std::unique_ptr<File>> FaultFs::OpenFile(const std::string& path, int flags,
                                                      mode_t mode) {
  if (int e = check(Op::OpenFile, path)) return std::unexpected(injected("open", path, e));
  auto f = inner_->OpenFile(path, flags, mode);
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(*f)));
}
base::Result<void> FaultFs::Remove(const std::string& path) {
  if (int e = check(Op::Remove, path)) return std::unexpected(injected("remove", path, e));
  return inner_->Remove(path);
}
base::Result<void> FaultFs::Rename(const std::string& from, const std::string& to) {
  if (int e = check(Op::Rename, from))
    return std::unexpected(injected("rename", from + " " + to, e));
  return inner_->Rename(from, to);
}
base::Result<std::vector<DirEntry>> FaultFs::ReadDir(const std::string& path) {
  // The message says "open", while rules and counts for this call go by Op::ReadDir.
  if (int e = check(Op::ReadDir, path)) return std::unexpected(injected("open", path, e));
  return inner_->ReadDir(path);
}

}  // namespace kelv::client::fs
