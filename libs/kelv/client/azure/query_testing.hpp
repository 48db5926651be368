#pragma once
// Builds Query Blob Contents answers for tests: Avro object containers with the service's record
// union, block by block, written with avro-c.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::client::azure::testing {

struct AnswerRecord {
  enum Kind { Data, Error, Progress, End } kind = Data;
  std::string data;    // Data
  bool fatal = false;  // Error
  std::string name, description;
};

inline AnswerRecord DataRec(std::string d) {
  return {AnswerRecord::Data, std::move(d), false, {}, {}};
}
inline AnswerRecord ErrorRec(bool fatal, std::string n, std::string d) {
  return {AnswerRecord::Error, {}, fatal, std::move(n), std::move(d)};
}
inline AnswerRecord ProgressRec() { return {AnswerRecord::Progress, {}, false, {}, {}}; }
inline AnswerRecord EndRec() { return {AnswerRecord::End, {}, false, {}, {}}; }

// One container; each inner list becomes one block. codec: "null" or "deflate".
std::string BuildAnswer(const std::vector<std::vector<AnswerRecord>>& blocks,
                        const char* codec = "null");

}  // namespace kelv::client::azure::testing
