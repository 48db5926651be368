/*
 * Pins the object file format and the write and read paths around it down to exact bytes, error
 * texts and call counts. Files are put together by hand with writeFile and objectBytes, so damaged
 * or unusual input reaches objectReader and readMetadata without passing composeMetadataBlock.
 * FaultFs wraps another file system to inject errors and count calls; set-up writes go to the
 * wrapped one directly and so are neither failed nor counted. Permission bits and descriptor
 * copies are checked on the real file system in a temporary directory. The closing tests hold the
 * in-memory tree to the behaviour of the OS, which the in-memory tests depend on.
 */
#include "libs/kelv/client/fs/object_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/kelv/client/fs/fault_fs_testing.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::fs {
namespace {

// The length is passed because the header contains zero bytes: built from the pointer alone, the
// string would end after the first five bytes.
std::string header() { return std::string(objectHeader.data(), objectHeader.size()); }

// The assertions return from this helper, not from the calling test, so after a failed write the
// test still runs on and may report follow-up errors.
void writeFile(FileSystem& fs, const std::string& path, const std::string& bytes) {
  auto f = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE((*f)->Write(bytes));
  ASSERT_TRUE((*f)->Close());
}

// An object file with the given block text (padded to 2048) and data.
std::string objectBytes(const std::string& text, const std::string& data = "",
                        std::string head = header()) {
  std::string block = text;
  // Resizing pads a short text with zero bytes but would also cut a text longer than 2048 bytes
  // without notice, so callers keep theirs within the block.
  block.resize(metadataBlockSize, '\0');
  return head + block + data;
}

TEST(ObjectFile, HeaderAndMinimalBlockAreGolden) {
  // The explicit 7 keeps the two zero version bytes, at which a plain C string would stop. With
  // the 17 zero bytes the header comes to 24.
  EXPECT_EQ(header(), std::string("\xe9\x2a\xc0\x6f\x01\x00\x00", 7) + std::string(17, '\0'));
  auto block = composeMetadataBlock({}, "");
  ASSERT_TRUE(block);
  const std::string text = "@fs-sys-content-type,application/octet-stream\n#";
  ASSERT_EQ(text.size(), 47u);
  // 47 bytes of text leave 2048 - 47 = 2001 bytes of padding.
  EXPECT_EQ(*block, text + std::string(2001, '\0'));
}

TEST(ObjectFile, BlockRowsAreLowerCasedAndQuoted) {
  // The comma and the leading space each force quotes around their value, while the space inside
  // "start time" does not. Keys change case but values are written as given.
  auto block = composeMetadataBlock({{"Start Time", "a,b"}, {"X", " lead"}}, "text/csv");
  ASSERT_TRUE(block);
  // The comparison stops at the first zero byte, which is where the padding starts.
  EXPECT_EQ(block->substr(0, block->find('\0')),
            "start time,\"a,b\"\nx,\" lead\"\n@fs-sys-content-type,text/csv\n#");
}

TEST(ObjectFile, BlockOfExactly2048FitsAndOneMoreFails) {
  // "k,<value>\n" + content-type row + "#"
  const std::size_t fixed =
      std::string("k,\n@fs-sys-content-type,application/octet-stream\n#").size();
  // The fixed part is 50 bytes: 3 for "k,\n" and 47 for the content-type row and "#". A value of
  // 1998 bytes therefore fills the block exactly, and one of 1999 makes 2049 and is refused.
  auto fits = composeMetadataBlock({{"k", std::string(2048 - fixed, 'v')}}, "");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 2048u);
  EXPECT_EQ(fits->back(), '#');  // no zero byte left
  auto over = composeMetadataBlock({{"k", std::string(2049 - fixed, 'v')}}, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "meta data exeeds maximum (2048) size");
}

// Each case breaks one check while the earlier ones pass or, like the 2071 bytes of 'x', breaks a
// later one too, so the error text shows which check ran first.
TEST(ObjectReader, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
    bool seek;
    std::string wantErr;
    std::int64_t wantPos = 0;
  };
  std::string foreignTail = header();
  // Bytes 7 to 23 lie behind the four magic and three version bytes that objectReader compares, so
  // filling them with other values must not make the file unreadable.
  for (std::size_t i = 7; i < 24; ++i) foreignTail[i] = '\x5a';
  std::string badMagic = header();
  badMagic[0] = 'X';
  std::string badVersion = header();
  // Byte 6 is the last one compared, so this fails if the version check covers fewer than three
  // bytes.
  badVersion[6] = '\x01';
  const std::string valid = objectBytes("#", "data");
  // The size limit is 24 + 2048 = 2072 bytes: 2071 is refused even with a valid header, while 2072
  // is an object without data. An empty wantErr means the open must succeed with the stream at
  // wantPos.
  for (const Case& c : {
           Case{"missing file", "", true, "stat /obj: No such file or directory"},
           Case{"2071 bytes", std::string(2071, 'x'), true, "invalid object size"},
           Case{"2071 bytes with a valid header", valid.substr(0, 2071), true,
                "invalid object size"},
           Case{"bad magic", objectBytes("#", "", badMagic), true, "invalid magic number"},
           Case{"version 01 00 01", objectBytes("#", "", badVersion), true,
                "invalid object version"},
           Case{"bytes 7 to 23 not examined", objectBytes("#", "", foreignTail), true, "", 2072},
           Case{"2072 bytes is an empty object", objectBytes("#"), true, "", 2072},
           Case{"without seek at the block", valid, false, "", 24},
           Case{"with seek at the data", valid, true, "", 2072},
       }) {
    SCOPED_TRACE(c.name);
    auto mem = NewMemFileSystem();
    if (!c.bytes.empty()) writeFile(*mem, "/obj", c.bytes);
    FaultFs fs(mem);
    auto f = objectReader(fs, "/obj", c.seek);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.wantErr);
      if (c.wantErr == "invalid object size") {
        // The size comes from Stat, so a file that is too short is refused before it is opened.
        EXPECT_EQ(fs.calls(FaultFs::Op::Open), 0);
      }
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    // Seeking by 0 from the current position reports where the stream stands. Without `seek` that
    // is 24, because reading the header has moved it there.
    EXPECT_EQ((*f)->Seek(0, SEEK_CUR).value(), c.wantPos);
    EXPECT_TRUE((*f)->Close());
  }
}

TEST(ObjectReader, ShortFirstReadAndReadErrorsCloseTheFile) {
  // A read call that returns fewer than 24 bytes is not retried.
  struct ShortFs : FileSystem {
    std::shared_ptr<FileSystem> in = NewMemFileSystem();
    int closes = 0;
    struct F : File {
      ShortFs& fs;
      std::unique_ptr<File> f;
      F(ShortFs& s, std::unique_ptr<File> x) : fs(s), f(std::move(x)) {}
      base::Result<std::size_t> Read(std::span<char> b) override {
        // At most 10 bytes come back per call, fewer than the 24 of the header, although the file
        // itself is complete.
        return f->Read(b.first(std::min<std::size_t>(b.size(), 10)));
      }
      base::Result<std::int64_t> Seek(std::int64_t o, int w) override { return f->Seek(o, w); }
      base::Result<void> Write(std::span<const char> d) override { return f->Write(d); }
      base::Result<void> Sync() override { return {}; }
      base::Result<void> Close() override {
        // Counts explicit Close calls; destroying the wrapper does not add to the number, so a
        // reader that is merely dropped would leave it at 0.
        fs.closes++;
        return f->Close();
      }
      const std::string& Name() const override { return f->Name(); }
    };
    base::Result<FileInfo> Stat(const std::string& p) override { return in->Stat(p); }
    base::Result<void> Mkdir(const std::string& p, mode_t m) override { return in->Mkdir(p, m); }
    base::Result<void> MkdirAll(const std::string& p, mode_t m) override {
      return in->MkdirAll(p, m);
    }
    base::Result<std::unique_ptr<File>> Open(const std::string& p) override {
      auto f = in->Open(p);
      if (!f) return f;
      // Files from Open get the short reads. OpenFile hands out unwrapped files, which is enough
      // because objectReader opens through Open.
      return std::unique_ptr<File>(std::make_unique<F>(*this, std::move(*f)));
    }
    base::Result<std::unique_ptr<File>> OpenFile(const std::string& p, int fl, mode_t m) override {
      return in->OpenFile(p, fl, m);
    }
    base::Result<void> Remove(const std::string& p) override { return in->Remove(p); }
    base::Result<void> Rename(const std::string& a, const std::string& b) override {
      return in->Rename(a, b);
    }
    base::Result<std::vector<DirEntry>> ReadDir(const std::string& p) override {
      return in->ReadDir(p);
    }
  } fs;
  writeFile(*fs.in, "/obj", objectBytes("#"));
  auto f = objectReader(fs, "/obj", true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "failed to read object header");
  EXPECT_EQ(fs.closes, 1);

  // This wraps the inner file system rather than the short-reading one, so the injected EIO is
  // what fails the header read, and it must come through unchanged.
  FaultFs faulty(fs.in);
  faulty.fail(FaultFs::Op::Read, "/obj", EIO);
  auto g = objectReader(faulty, "/obj", true);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(EIO));
}

TEST(ReadMetadata, Table) {
  struct Case {
    const char* name;
    std::string text;
    StringMap user, system;
    std::string wantErr = "";
  };
  // The maps are given as user, then system. A wrong field count in the first row is found by
  // readMetadata, whereas in a later row the parser reports it against the first record. ",v,w"
  // breaks both rules of readMetadata and gets the field count error, since that is checked before
  // the key.
  for (const Case& c : {
           Case{"minimal",
                "@fs-sys-content-type,application/octet-stream\n#",
                {},
                {{"@fs-sys-content-type", "application/octet-stream"}}},
           Case{"crlf in quotes reads as lf", "k,\"a\r\nb\"\n#", {{"k", "a\nb"}}, {}},
           Case{"lone cr kept", "k,a\rb\n#", {{"k", "a\rb"}}, {}},
           Case{"keys lower-cased, system by prefix after lowering",
                "Key,V\n@FS-SYS-X,y\n#",
                {{"key", "V"}},
                {{"@fs-sys-x", "y"}}},
           Case{"later duplicate wins", "k,1\nK,2\n#", {{"k", "2"}}, {}},
           Case{
               "quoted value spans a line starting with #", "k,\"x\n#y\"\n#", {{"k", "x\n#y"}}, {}},
           Case{"user content-type row goes to the system map and the last wins",
                "@fs-sys-content-type,mine\n@fs-sys-content-type,text/plain\n#",
                {},
                {{"@fs-sys-content-type", "text/plain"}}},
           Case{"a #-key row is a comment", "#x,v\nk,v\n#", {{"k", "v"}}, {}},
           Case{"empty lines skipped", "\n\nk,v\n\n#", {{"k", "v"}}, {}},
           Case{"invalid utf-8 key passes through", "A\xff,v\n#", {{"a\xff", "v"}}, {}},
           Case{"bare quote",
                "k,a\"b\n#",
                {},
                {},
                "csv: line 1, column 4: bare quote in unquoted field"},
           Case{"text after quote",
                "k,\"a\"b\n#",
                {},
                {},
                "csv: line 1, column 6: quote not followed by separator or line end"},
           Case{"quote open at block end",
                std::string("k,\"open"),
                {},
                {},
                "csv: line 1, column 3: quoted field not closed"},
           Case{"three fields after two",
                "a,b\nc,d,e\n#",
                {},
                {},
                "csv: line 2: wrong number of fields (3, the first record has 2)"},
           Case{"three-field first row", "a,b,c\n#", {}, {}, "invalid metadata"},
           Case{"one-field first row", "a\n#", {}, {}, "invalid metadata"},
           Case{"empty key", ",v\n#", {}, {}, "invalid metadata key"},
           Case{"count before key", ",v,w\n#", {}, {}, "invalid metadata"},
       }) {
    SCOPED_TRACE(c.name);
    auto mem = NewMemFileSystem();
    // The quote in the data guards the block's end: in the unclosed-quote case, reading past the
    // block would close the field there and give a different error.
    writeFile(*mem, "/obj", objectBytes(c.text, "DATA,WITH\"QUOTES"));
    auto md = readMetadata(*mem, "/obj");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(md);
      EXPECT_EQ(md.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(md) << md.error().text();
    EXPECT_EQ(md->user, c.user);
    EXPECT_EQ(md->system, c.system);
  }
}

TEST(ReadMetadata, FullBlockWithoutPaddingAndDamagedFiles) {
  auto mem = NewMemFileSystem();
  const std::size_t fixed =
      std::string("k,\n@fs-sys-content-type,application/octet-stream\n#").size();
  // A value of 1998 bytes makes "#" the last byte of the block, so the parser has to accept the
  // end of its input right after it, with no zero byte or newline.
  const std::string value(2048 - fixed, 'v');
  auto block = composeMetadataBlock({{"k", value}}, "");
  ASSERT_TRUE(block);
  writeFile(*mem, "/full", header() + *block + "k,zzz\n");  // data right after "#" is not read
  auto md = readMetadata(*mem, "/full");
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_EQ(md->user, (StringMap{{"k", value}}));
  // A bare header is 24 bytes long, so the error of objectReader is passed on and no block is
  // parsed.
  writeFile(*mem, "/short", header());
  EXPECT_EQ(readMetadata(*mem, "/short").error().text(), "invalid object size");
}

TEST(TempFile, NameModeAndRetryOnlyOnExist) {
  const kvtest::TempDir tmpDir("kv-tempfile");
  const std::string& dir = tmpDir.path;
  auto f = tempFile(*OsFileSystem(), dir);
  ASSERT_TRUE(f);
  const std::string name = (*f)->Name();
  ASSERT_TRUE(name.starts_with(dir + "/tmp"));
  // The 4 skips "/tmp", leaving the nanosecond count, which must be plain decimal digits without a
  // leading zero.
  const std::string digits = name.substr(dir.size() + 4);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(digits[0], '0');
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE((*f)->Close());

  FaultFs faulty(OsFileSystem());
  faulty.fail(FaultFs::Op::OpenFile, "/tmp", EEXIST, 0, 3);
  auto g = tempFile(faulty, dir);
  ASSERT_TRUE(g);
  // Three EEXIST results and then a success make four calls, each with a newly built name.
  EXPECT_EQ(faulty.calls(FaultFs::Op::OpenFile), 4);
  faulty.fail(FaultFs::Op::OpenFile, "/tmp", EACCES);
  auto h = tempFile(faulty, dir);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(EACCES));
  // The count runs on from the four calls above, so a single further attempt makes 5.
  EXPECT_EQ(faulty.calls(FaultFs::Op::OpenFile), 5);  // no retry for other errors
  faulty.clear();
  faulty.fail(FaultFs::Op::OpenFile, "/tmp", EEXIST);
  auto i = tempFile(faulty, dir);
  ASSERT_FALSE(i);
  EXPECT_TRUE(i.error().is(EEXIST));
  // Clearing the faults leaves the count at 5. With EEXIST on each attempt the loop gives up after
  // 10000 tries and returns the last error instead of spinning forever.
  EXPECT_EQ(faulty.calls(FaultFs::Op::OpenFile), 5 + 10000);
}

TEST(SafeWrite, FailuresLeaveNoTempFileAndTheTargetUntouched) {
  struct Case {
    const char* name;
    FaultFs::Op op;
    int err;
    bool sync;
  };
  // The cases follow safeWrite's order: copy, sync, close, rename. When Close itself fails, the
  // file already counts as closed, so the cleanup goes straight to removing it. With no
  // renameFailed callback, a failed rename ends the write at once.
  for (const Case& c : {Case{"no space on write", FaultFs::Op::Write, ENOSPC, false},
                        Case{"fsync fails", FaultFs::Op::Sync, EIO, true},
                        Case{"close fails", FaultFs::Op::Close, EIO, false},
                        Case{"rename fails", FaultFs::Op::Rename, EXDEV, false}}) {
    SCOPED_TRACE(c.name);
    auto mem = NewMemFileSystem();
    ASSERT_TRUE(mem->Mkdir("/work", 0750));
    writeFile(*mem, "/target", "old");
    FaultFs fs(mem);
    // The path matches the temporary file in /work, so the fault strikes the new copy and leaves
    // access to /target alone.
    fs.fail(c.op, "/work/", c.err);
    StringReader a("new "), b("data");
    Reader* const readers[] = {&a, &b};
    auto r = safeWrite(fs, "/work", c.sync, "/target", readers);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.err));
    // An empty work directory shows that the temporary file was removed after each kind of
    // failure.
    EXPECT_TRUE(mem->ReadDir("/work").value().empty());
    auto t = mem->Open("/target");
    EXPECT_EQ(ReadAll(**t).value(), "old");
  }
  // The sync flag decides about fsync.
  for (bool sync : {false, true}) {
    auto mem = NewMemFileSystem();
    ASSERT_TRUE(mem->Mkdir("/work", 0750));
    FaultFs fs(mem);
    StringReader a("x");
    Reader* const readers[] = {&a};
    ASSERT_TRUE(safeWrite(fs, "/work", sync, "/t", readers));
    EXPECT_EQ(fs.calls(FaultFs::Op::Sync), sync ? 1 : 0);
    EXPECT_TRUE(mem->ReadDir("/work").value().empty());
  }
}

// A reader over a descriptor, as a chunk handed over by the recorder is.
class FdReader final : public Reader {
 public:
  // The descriptor is borrowed: the test that opened it also closes it, after safeWrite has
  // returned.
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::fail("read chunk", errno);
    // A result of 0 at the end of the input is what ends copyAll's read loop for this reader.
    return static_cast<std::size_t>(n);
  }
  // Returning a real descriptor makes copyAll try the kernel copy first if the output has a
  // descriptor too; Read is then the fallback.
  int NativeFd() const override { return fd_; }

 private:
  int fd_;
};

TEST(SafeWrite, DescriptorReadersKeepOrderOffsetsAndErrors) {
  const kvtest::TempDir tmp("kv-safewrite-fd");
  const std::string work = tmp.path + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0750), 0);
  // Larger than the copy buffer, read from a file offset that is not 0.
  std::string data(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 262144-byte copy buffer, so a
  // lost, repeated or swapped buffer would shift the bytes and show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto fs = OsFileSystem();
  writeFile(*fs, tmp.path + "/src", data);
  const int file = ::open((tmp.path + "/src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // The copy has to start at the descriptor's own offset, so the first 5 bytes of the source must
  // be missing from the result.
  ASSERT_EQ(::lseek(file, 5, SEEK_SET), 5);
  // A pipe, which the kernel copy may refuse: its bytes still arrive.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Five bytes fit into the pipe without a reader. The write end has to be closed before the copy,
  // or reading the drained pipe would wait for more instead of reporting the end.
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ::close(p[1]);
  StringReader head("head"), mid("mid");
  // atEnd shares its descriptor, and so its file offset, with fromFile. By its turn the file has
  // been read to the end, so it must add nothing.
  FdReader fromFile(file), fromPipe(p[0]), atEnd(file);
  // String readers stand in front of both descriptors on purpose: their bytes wait in the buffer
  // and must be written before a kernel copy, or "head" would land behind the file's data.
  Reader* const readers[] = {&head, &fromFile, &mid, &fromPipe, &atEnd};
  ASSERT_TRUE(safeWrite(*fs, work, false, tmp.path + "/t", readers));
  auto t = fs->Open(tmp.path + "/t");
  ASSERT_TRUE(t);
  // In total 4 + 299995 + 3 + 5 = 300007 bytes are expected.
  EXPECT_EQ(ReadAll(**t).value(), "head" + data.substr(5) + "mid" + "piped");
  ::close(p[0]);
  ::close(file);

  // A descriptor that cannot be read gives the reader's own error, and nothing is left behind.
  const int wronly = ::open((tmp.path + "/src").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wronly, 0);
  // Reading a write-only descriptor fails with EBADF. If the kernel copy is tried it fails as
  // well, and copyAll then falls back to Read, whose error is the one reported.
  FdReader bad(wronly);
  Reader* const failing[] = {&head, &bad};
  auto r = safeWrite(*fs, work, false, tmp.path + "/u", failing);
  ::close(wronly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EBADF)) << r.error().text();
  // rfind with position 0 tests for a prefix. The words come from FdReader::Read, which proves
  // that the error is the reader's own.
  EXPECT_EQ(r.error().text().rfind("read chunk", 0), 0u) << r.error().text();
  EXPECT_TRUE(fs->ReadDir(work).value().empty());
  EXPECT_FALSE(fs->Stat(tmp.path + "/u"));
}

TEST(MemFileSystem, OpenHandleKeepsContentAcrossRenameOver) {
  auto mem = NewMemFileSystem();
  writeFile(*mem, "/a", "old");
  auto r = mem->Open("/a");
  ASSERT_TRUE(r);
  writeFile(*mem, "/b", "new");
  ASSERT_TRUE(mem->Rename("/b", "/a"));
  // A handle opened before the rename still reads the old object, while a fresh open gets the new
  // one. Readers rely on this when a write replaces an object under them.
  EXPECT_EQ(ReadAll(**r).value(), "old");
  EXPECT_EQ(ReadAll(**mem->Open("/a")).value(), "new");
}

// The errno results the store relies on, the same from the OS and the in-memory tree.
TEST(FileSystemLayers, SameErrnoAsLinux) {
  const kvtest::TempDir tmpDir("kv-fslayer");
  const std::string& osRoot = tmpDir.path;
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "memory" : "os");
    auto fs = inMemory ? NewMemFileSystem() : OsFileSystem();
    // In memory the paths start at the root, so the prefix is empty; on the OS they stay inside
    // the temporary directory.
    const std::string r = inMemory ? "" : osRoot;
    ASSERT_TRUE(fs->Mkdir(r + "/d", 0750));
    writeFile(*fs, r + "/d/f", "x");
    ASSERT_TRUE(fs->Mkdir(r + "/e", 0750));
    struct Case {
      const char* name;
      base::Result<void> got;
      int want;
    };
    // Drops the value so that results of different types fit one table; an opened file is
    // destroyed along with it.
    auto errOf = [](auto res) -> base::Result<void> {
      if (res) return {};
      return std::unexpected(res.error());
    };
    // The calls run in order while the table is built, all on the same small tree. Those expected
    // to fail must leave it unchanged, as later rows still need /d/f and /e. A want of 0 stands
    // for success.
    const Case cases[] = {
        {"mkdir existing", fs->Mkdir(r + "/d", 0750), EEXIST},
        {"mkdir below a file", fs->Mkdir(r + "/d/f/x", 0750), ENOTDIR},
        {"mkdir without parent", fs->Mkdir(r + "/n/x", 0750), ENOENT},
        {"mkdirall over a file", fs->MkdirAll(r + "/d/f", 0750), ENOTDIR},
        {"mkdirall existing", fs->MkdirAll(r + "/d", 0750), 0},
        {"remove non-empty dir", fs->Remove(r + "/d"), ENOTEMPTY},
        {"remove missing", fs->Remove(r + "/nope"), ENOENT},
        {"open missing", errOf(fs->Open(r + "/nope")), ENOENT},
        {"create exclusive existing",
         errOf(fs->OpenFile(r + "/d/f", O_RDWR | O_CREAT | O_EXCL, 0640)), EEXIST},
        {"open dir for writing", errOf(fs->OpenFile(r + "/d", O_WRONLY, 0)), EISDIR},
        {"readdir of a file", errOf(fs->ReadDir(r + "/d/f")), ENOTDIR},
        {"readdir missing", errOf(fs->ReadDir(r + "/nope")), ENOENT},
        {"stat below a file", errOf(fs->Stat(r + "/d/f/x")), ENOTDIR},
        {"rename file over dir", fs->Rename(r + "/d/f", r + "/e"), EISDIR},
        {"rename into missing dir", fs->Rename(r + "/d/f", r + "/n/f"), ENOENT},
        {"dot-dot resolves", errOf(fs->Stat(r + "/d/../d//f")), 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.want == 0) {
        EXPECT_TRUE(c.got) << c.got.error().text();
      } else {
        ASSERT_FALSE(c.got);
        EXPECT_TRUE(c.got.error().is(c.want)) << c.got.error().text();
      }
    }
    auto entries = fs->ReadDir(r + "/d");
    ASSERT_TRUE(entries);
    // The directory is listed after all the failed calls: "f" must still be there, alone and one
    // byte long, so neither refused rename moved it.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "f");
    EXPECT_EQ((*entries)[0].info.size, 1);
  }
}

}  // namespace
}  // namespace kelv::client::fs
