// Fuzz target of the cluster's stream records: any list of fields either decodes or is refused;
// a decoded record, written again, reads back as the same announce, instance and run; and a
// stream id that parses writes back to a text that parses to the same id.
//
// Input: lines "field=value"; a line without "=" is a field with an empty value. The first line
// is also read as a stream id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bencode/bcodec.hpp"
#include "cluster/cluster_record.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

ostrel::StreamFields fieldsOf(std::string_view input) {
  ostrel::StreamFields fields;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      fields.emplace_back(std::string(line), std::string());
    } else {
      fields.emplace_back(std::string(line.substr(0, equals)),
                          std::string(line.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view input(copy);

  if (const std::optional<StreamId> id = parseStreamId(input.substr(0, input.find('\n')))) {
    const std::optional<StreamId> again = parseStreamId(id->text());
    check(again.has_value() && *again == *id);
  }

  const std::optional<ClusterRecord> record = decodeClusterRecord(fieldsOf(input));
  if (!record) return 0;
  const std::optional<ClusterRecord> again =
      decodeClusterRecord(encodeClusterRecord(record->announce, record->instance, record->run));
  check(again.has_value());
  check(encode(again->announce) == encode(record->announce));
  check(again->instance == record->instance && again->run == record->run);
  return 0;
}
