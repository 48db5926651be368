/*
 * Turns create requests and stored files into destinations and keeps one JSON file for each
 * destination it persists. A create request is matched by its method, its params are read into the
 * record of that kind, the id is checked, and the kind's constructor runs. The result then gets
 * its uploader, is written to its file and only then enters the store, so a failure on the way
 * leaves no entry there. At start-up LoadDestinations must list the directory first; GetNextBlob
 * then hands out one content at a time, and the "type" member selects the kind.
 */
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/safe_write.hpp"

namespace kelv::ingest {

namespace fs = std::filesystem;

// EVP_EncodeBlock writes four characters for every three bytes begun and a closing NUL, hence the
// + 1. For cam1 the input is the 11 bytes "cam1.config": the buffer has 4 * 4 + 1 = 17 bytes, 16
// characters are written, and 15 remain once the single "=" is dropped.
std::string EncodeDestinationFileName(std::string_view id) {
  std::string in = std::string(id) + ".config";
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned count leaves out the NUL, so this cuts it off together with any unused room.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

base::Result<std::string> DecodeDestinationFileName(std::string_view name) {
  // The alphabet is checked here because EVP_DecodeBlock is more lenient: it takes "=" and skips
  // white space at the ends, so several names could stand for one id.
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return base::fail("illegal base64 data");
  }
  // One left-over character carries only 6 bits, less than a byte, so no input encodes to such a
  // length.
  if (name.size() % 4 == 1) return base::fail("illegal base64 data: bad length");
  // The outer modulo turns 4 into 0 for a length that is already whole. A name of 15 characters
  // gets one "=", the 16 characters decode to 12 bytes, and taking the one fill byte off leaves
  // the 11 of "cam1.config".
  std::size_t pad = (4 - name.size() % 4) % 4;
  std::string in = std::string(name) + std::string(pad, '=');
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return base::fail("illegal base64 data");
  // EVP_DecodeBlock counts the fill characters as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// ---------------------------------------------------------------------------------------------
// ConfigDestFileManager

namespace {

// The whole content of a regular file. Opened without blocking and checked before the first read:
// a FIFO or device under a valid name must not hold up the start.
base::Result<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::systemText(errno));
  struct stat st {};
  // The check is made on the open descriptor, so the file that is checked is also the one that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::systemText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory can be opened for reading and gets this far, so it is reported with the system's
    // own text for it.
    return base::fail(S_ISDIR(st.st_mode) ? base::Error::systemText(EISDIR) : "not a regular file");
  }
  std::string content;
  char buf[8192];
  // A read may return less than asked for, so the loop runs until a read returns 0, the end of the
  // file. A read interrupted by a signal is repeated.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(base::Error::systemText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

base::Result<std::shared_ptr<ConfigDestFileManager>> ConfigDestFileManager::New(
    const std::string& directory) {
  // Every missing level is made 0700: the files below hold keys and tokens.
  fs::path p(directory);
  std::vector<fs::path> missing;
  // Climbs from the wanted directory to the first level that exists and collects the missing ones,
  // deepest first. With only /a present, /a/b/c gives /a/b/c and /a/b, which are then made in
  // reverse order. A relative path ends the loop when its parent becomes empty.
  for (fs::path q = p; !q.empty(); q = q.parent_path()) {
    std::error_code ec;
    if (fs::exists(q, ec)) break;
    missing.push_back(q);
    // The root is its own parent, so without this the climb would not end if even the root were
    // reported missing.
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted: another process may have made the level in the meantime, and a path with
    // a trailing slash lists its last directory twice.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::Error::fromErrno("mkdir " + it->string(), errno));
    }
  }
  std::error_code ec;
  // The steps above also pass when a regular file has this name, so the kind of the entry is
  // checked at the end.
  if (!fs::is_directory(p, ec))
    return base::fail(base::Error::fromErrno("mkdir " + directory, ENOTDIR));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<ConfigDestFileManager>(new ConfigDestFileManager(directory));
}

std::shared_ptr<ConfigDestFileManager> CreateConfigDestFileManager(const std::string& directory) {
  auto m = ConfigDestFileManager::New(directory);
  if (!m) {
    Log()->Error("Could not create {}", directory);
    std::exit(2);
  }
  return *m;
}

// Writes the unmasked configuration, since the file must be enough to recreate the destination.
// That is why the warnings name only the id and never the text. The file name follows from the id,
// so persisting the same id again goes to the same file.
base::Result<void> ConfigDestFileManager::DoPersist(Destination& dest) {
  auto& log = Log();
  // An ordered object keeps the fields inside params in the order the record gives them, where a
  // plain json object would sort them.
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (auto& [k, v] : dest.GetConfiguration(false)) top[k] = v;  // the map is sorted already
  auto text = CompactJson(top);
  if (!text) {
    log->Warning("Could not marshal the parameters");
    return base::fail(text.error());
  }
  auto id = dest.GetTargetId();
  if (auto w = safeWrite(ConfigDirectory, EncodeDestinationFileName(id), *text); !w) {
    log->Warning("{} could not be saved", id);
    return w;
  }
  return {};
}

bool ConfigDestFileManager::LoadDestinations() {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(ConfigDirectory, ec);
  // The error code is tested before the iterator: a failed open or step ends the loop, and the
  // check below then tells this apart from a complete listing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    Log()->Warning("Could not access the config directory");
    return false;
  }
  // A directory is listed in no fixed order. Sorting makes it repeatable which of two files with
  // the same id is loaded.
  std::sort(names.begin(), names.end());
  // Replaced only after a complete listing, so a failure leaves the earlier list as it was.
  LoadedFiles = std::move(names);
  return true;
}

// Takes names from the back of the list until one yields a content, and returns nothing once the
// list is used up. Files whose name is unusable are deleted. Those with a valid name stay on disk
// even if they are empty or unreadable, and are only skipped.
std::optional<std::string> ConfigDestFileManager::GetNextBlob() {
  auto& log = Log();
  while (!LoadedFiles.empty()) {
    std::string name = std::move(LoadedFiles.back());
    LoadedFiles.pop_back();
    const std::string path = ConfigDirectory + "/" + name;
    auto removeFile = [&] {
      std::error_code ec;
      fs::remove(path, ec);
      return ec;
    };
    // Tested ahead of the decoding, since the dot is outside the base64 alphabet and the name
    // would otherwise be reported as undecodable.
    if (name.ends_with(".tmp")) {
      if (auto ec = removeFile())
        log->Warning("could not remove tmp file {}, reason {}", name, ec.message());
      continue;
    }
    auto decoded = DecodeDestinationFileName(name);
    if (!decoded) {
      log->Warning("Could not decode file {}, {}", name, decoded.error().text());
      (void)removeFile();
      continue;
    }
    // Valid base64 alone is not enough: "Y2FtMS5j" decodes to "cam1.c", which lacks the ending
    // that each encoded id has.
    if (!decoded->ends_with(".config")) {
      log->Warning("Found corrupted filename, removing file");
      (void)removeFile();
      continue;
    }
    auto content = readRegularFile(path);
    if (!content) {
      log->Warning("Could not read {}: {}", name, content.error().text());
      continue;
    }
    if (content->empty()) {
      log->Warning("file {} is empty, skipping it", name);
      continue;
    }
    return std::move(*content);
  }
  return std::nullopt;
}

// Finds the file by encoding the id again, with no need for a listing. A file that is already gone
// counts as a failure too.
base::Result<void> ConfigDestFileManager::Remove(const std::string& id) {
  const std::string path = ConfigDirectory + "/" + EncodeDestinationFileName(id);
  if (::unlink(path.c_str()) != 0) {
    // Saved first, since logging may change errno.
    int err = errno;
    Log()->Warning("could not remove config file associated to dest {}", id);
    return base::fail(base::Error::fromErrno("remove " + path, err));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Factory

namespace {

// "%v" of a JSON value: a text as it is, anything else as JSON, an absent value as "<nil>".
std::string valueText(const nlohmann::json* v) {
  // A null pointer means that the member is absent. A JSON null that is present comes out as
  // "null".
  if (v == nullptr) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  // By default dump throws on text that is not valid UTF-8. With replace, a bad request can still
  // be named in the message.
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// control characters, which would refuse every UTF-8 id with such bytes.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The id as a log line can show it: control characters as \xNN.
std::string printableId(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (isControl(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Destination ids are listed in D-Bus strings, where a NUL cannot go, and in log lines.
base::Result<void> checkDestinationId(std::string_view id) {
  if (std::any_of(id.begin(), id.end(), isControl))
    return base::failf("the destination id '{}' holds a control character", printableId(id));
  return {};
}

template <class Record>
using Constructor = base::Result<DestinationPtr> (*)(const std::string&, std::shared_ptr<Record>);

// A file name of at most 255 bytes without "/": otherwise the destination could never be written.
base::Result<void> checkStorableId(const std::string& id) {
  // The limit falls at an id of 184 bytes: with ".config" that is 191 bytes, encoded in 255
  // characters, while 185 bytes give 256. A slash comes from the content, as with "az?", which
  // starts with "YXo/".
  auto name = EncodeDestinationFileName(id);
  if (name.find('/') != std::string::npos || name.size() > 255) {
    return base::failf("the destination id {} can not be stored", id);
  }
  return {};
}

// The id passes all its checks before make is called, because a constructor can already acquire
// things outside the process, such as a certificate set. The caller gets the reason for a refusal
// as an error.
template <class Record>
base::Result<DestinationPtr> create(DestinationFactory& f, const nlohmann::json& request,
                                    Constructor<Record> make) {
  auto& log = Log();
  auto record = std::make_shared<Record>();
  if (auto r = GetDestinationParam(request, *record); !r) {
    log->Debug("Params conversion failed");
    return base::fail(r.error());
  }
  if (auto r = checkDestinationId(record->DestId); !r) {
    log->Debug("Can not create destination");
    return base::fail(r.error());
  }
  if (f.Store.IsPresent(record->DestId)) {
    log->Debug("Dest {} already present", record->DestId);
    return base::fail("dest already present");
  }
  if (auto r = checkStorableId(record->DestId); !r) {
    log->Warning("{}", r.error().text());
    return base::fail(r.error());
  }
  auto dest = make(record->DestId, record);
  if (!dest) {
    log->Debug("Can not create destination");
    return base::fail(dest.error());
  }
  // The hand-over exists before anyone can find the destination in the store.
  (*dest)->SetUploader(NewUploader(**dest));
  // Written before it enters the store, so a destination found there has its file. A store without
  // a file manager keeps it in memory only.
  if (auto manager = f.Store.fileManager()) {
    if (auto w = manager->DoPersist(**dest); !w) {
      log->Warning("Could not persist destination: {}", w.error().text());
      (*dest)->removeClient();
      (*dest)->deactivate();
      return base::failf("Could not persist destination: {}", w.error().text());
    }
  }
  f.Store.Push(*dest, false);
  return dest;
}

// The counterpart of create for stored files: a failure is logged and the file skipped, so that
// one bad file does not stop the others. Nothing is written, as the file exists already.
template <class Record>
void load(DestinationStore& store, const nlohmann::json& blob, Constructor<Record> make) {
  auto& log = Log();
  auto record = std::make_shared<Record>();
  if (auto r = GetDestinationParam(blob, *record); !r) {
    log->Warning("Can not parse parameters: {}", r.error().text());
    return;
  }
  if (auto r = checkDestinationId(record->DestId); !r) {
    log->Warning("Can not create destination {}, {}", printableId(record->DestId),
                 r.error().text());
    return;
  }
  // The file's name is not compared with the id inside it, so two files can hold the same id. The
  // one taken first wins and the other stays on disk.
  if (store.IsPresent(record->DestId)) {
    log->Warning("Dest {} already present", record->DestId);
    return;
  }
  auto dest = make(record->DestId, record);
  if (!dest) {
    log->Warning("Can not create destination {}, {}", record->DestId, dest.error().text());
    return;
  }
  (*dest)->SetUploader(NewUploader(**dest));
  store.Push(*dest, false);
}

}  // namespace

base::Result<DestinationPtr> DestinationFactory::CreateDestination(const nlohmann::json& request) {
  auto& log = Log();
  // For a request that is not an object, end() takes the place of a search result, and the next
  // test refuses both cases alike.
  auto method = request.is_object() ? request.find("method") : request.end();
  if (!request.is_object() || method == request.end()) {
    log->Warning("Could not find 'method'");
    return base::fail("malformed request");
  }
  if (method->is_string()) {
    const auto& m = method->get_ref<const std::string&>();
    if (m == "createAzureWithQuarnAuthDestination") {
      return create<ParamsDestinationAzureWithQuarnAuth>(*this, request,
                                                         CreateDestinationAzureWithQuarnAuth);
    }
    if (m == "createAzureWithSasAuthDestination") {
      return create<ParamsDestinationAzureWithSasAuth>(*this, request,
                                                       CreateDestinationAzureWithSasAuth);
    }
    if (m == "createAzureWithAzuriteAuthDestination") {
      return create<ParamsDestinationAzurite>(*this, request, CreateDestinationAzurite);
    }
  }
  // Reached by unknown names and by a method that is not a text: the number 3 gives "Method 3 not
  // implemented yet".
  std::string text = fmt::format("Method {} not implemented yet", valueText(&*method));
  log->Debug("{}", text);
  return base::fail(std::move(text));
}

void LoadPersistedConfig(DestinationStore& store) {
  auto& log = Log();
  auto manager = store.fileManager();
  if (!manager) return;
  if (!manager->LoadDestinations()) {
    log->Warning("Could not load destinations");
    return;
  }
  while (auto blob = manager->GetNextBlob()) {
    // With the last argument false, broken JSON gives a discarded value instead of an exception,
    // so the loop can go on to the next file.
    auto doc = nlohmann::json::parse(*blob, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      log->Warning("Blob corrupted, skipping it");
      continue;
    }
    auto type = doc.find("type");
    // The pointer keeps an absent type apart from one that is not a text; valueText shows them as
    // "<nil>" and, for instance, "7".
    const nlohmann::json* t = type == doc.end() ? nullptr : &*type;
    std::string name = t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
    if (t != nullptr && t->is_string() && name == kAzureQuarnType) {
      load<ParamsDestinationAzureWithQuarnAuth>(store, doc, CreateDestinationAzureWithQuarnAuth);
    } else if (t != nullptr && t->is_string() && name == kAzureSasType) {
      load<ParamsDestinationAzureWithSasAuth>(store, doc, CreateDestinationAzureWithSasAuth);
    } else if (t != nullptr && t->is_string() && name == kAzuriteType) {
      load<ParamsDestinationAzurite>(store, doc, CreateDestinationAzurite);
    } else if (t != nullptr && t->is_string() && name == "Local") {
      // A local destination is never recreated from its file. Its params are read only to name the
      // directory in the log, and the file is kept.
      DestinationFileParams params;
      if (auto r = GetDestinationParam(doc, params); !r) {
        log->Warning("Can not parse parameters: {}", r.error().text());
        continue;
      }
      log->Debug("Destination {} is local and won't be reloaded", params.RootDir);
      log->Warning("Cold not create dest from blob\n");
    } else {
      log->Warning("Type {} not supported", valueText(t));
      log->Warning("Cold not create dest from blob\n");
    }
  }
}

}  // namespace kelv::ingest
