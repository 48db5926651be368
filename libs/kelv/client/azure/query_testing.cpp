/*
 * Writes an Avro container to a temporary file through avro-c, then returns that file's bytes as a
 * string. BuildAnswer parses the schema, makes one union value and refills it for each record,
 * with the record's kind choosing the branch. A flush after each inner list sets the block limits
 * that the tests rely on. A failure passed to check becomes an exception.
 */
#include "libs/kelv/client/azure/query_testing.hpp"

#include <unistd.h>

#include <avro.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelv::client::azure::testing {
namespace {

// The branches must stand in the order of AnswerRecord::Kind (Data 0, Error 1, Progress 2, End 3),
// because BuildAnswer uses the kind as the branch index. The namespace must match the prefix that
// ReadResultData looks for, or the records are passed over.
constexpr const char* kSchema = R"([
 {"type":"record","name":"resultData","namespace":"com.microsoft.azure.storage.queryBlobContents",
  "fields":[{"name":"data","type":"bytes"}]},
 {"type":"record","name":"error","namespace":"com.microsoft.azure.storage.queryBlobContents",
  "fields":[{"name":"fatal","type":"boolean"},{"name":"name","type":"string"},
            {"name":"description","type":"string"},{"name":"position","type":"long"}]},
 {"type":"record","name":"progress","namespace":"com.microsoft.azure.storage.queryBlobContents",
  "fields":[{"name":"bytesScanned","type":"long"},{"name":"totalBytes","type":"long"}]},
 {"type":"record","name":"end","namespace":"com.microsoft.azure.storage.queryBlobContents",
  "fields":[{"name":"totalBytes","type":"long"}]}
])";

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + avro_strerror());
}

}  // namespace

std::string BuildAnswer(const std::vector<std::vector<AnswerRecord>>& blocks, const char* codec) {
  avro_schema_t schema = nullptr;
  check(avro_schema_from_json_length(kSchema, std::char_traits<char>::length(kSchema), &schema),
        "schema");
  char path[] = "/tmp/kv-avro-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  // mkstemp is used just to reserve a unique name; avro-c opens the path itself, so the descriptor
  // is closed first.
  avro_file_writer_t w = nullptr;
  // A block size of 0 selects avro-c's default.
  check(avro_file_writer_create_with_codec(path, schema, &w, codec, 0), "writer");
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t v;
  check(avro_generic_value_new(iface, &v), "value");
  for (const auto& block : blocks) {
    for (const auto& r : block) {
      avro_value_t b, f;
      // b refers to the chosen record inside v, so filling the fields of b changes the value that
      // append writes.
      check(avro_value_set_branch(&v, static_cast<int>(r.kind), &b), "branch");
      switch (r.kind) {
        case AnswerRecord::Data:
          avro_value_get_by_name(&b, "data", &f, nullptr);
          check(avro_value_set_bytes(&f, const_cast<char*>(r.data.data()), r.data.size()), "data");
          break;
        case AnswerRecord::Error:
          avro_value_get_by_name(&b, "fatal", &f, nullptr);
          avro_value_set_boolean(&f, r.fatal ? 1 : 0);
          avro_value_get_by_name(&b, "name", &f, nullptr);
          avro_value_set_string(&f, r.name.c_str());
          avro_value_get_by_name(&b, "description", &f, nullptr);
          avro_value_set_string(&f, r.description.c_str());
          avro_value_get_by_name(&b, "position", &f, nullptr);
          // AnswerRecord has no position, and ReadResultData doesn't use one, but the schema
          // demands the field, so a fixed number fills it.
          avro_value_set_long(&f, 7);
          break;
        case AnswerRecord::Progress:
          avro_value_get_by_name(&b, "bytesScanned", &f, nullptr);
          avro_value_set_long(&f, 10);
          avro_value_get_by_name(&b, "totalBytes", &f, nullptr);
          avro_value_set_long(&f, 20);
          break;
        case AnswerRecord::End:
          avro_value_get_by_name(&b, "totalBytes", &f, nullptr);
          avro_value_set_long(&f, 20);
          break;
      }
      check(avro_file_writer_append_value(w, &v), "append");
    }
    // Ends the current block, so the next list starts a new one.
    check(avro_file_writer_flush(w), "flush");
  }
  // The writer is closed before the file is read back, and the file is removed only after its
  // bytes are in the stream.
  avro_file_writer_close(w);
  avro_value_decref(&v);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return ss.str();
}

}  // namespace kelv::client::azure::testing
