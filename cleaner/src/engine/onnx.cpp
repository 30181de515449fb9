#include "onnx.h"

#include <bit>
#include <cstring>
#include <optional>

#include "wire.h"

namespace wd {

namespace {

// Every decoder below reads one message of fixed kind and hands nested messages to
// the decoder of the next kind down; none calls itself, so the nesting depth is
// bounded by the ONNX message layout and not by the file.

bool is_bytes(const WireValue& value) { return value.kind == WireValue::Kind::Bytes; }

// The memory the decoded records of one model may take. A record costs more than the
// bytes that encode it (an empty node is two bytes of the file, a packed integer one byte
// for eight), and the graph built from it keeps a slot, a table entry and an operation
// for it, so each record is charged well above its own size, and its values at their
// width, as they are decoded: a file cannot make the decoder hold many times its size.
// A speech model's records are a few thousand, its weights a few megabytes.
class DecodeBudget {
 public:
  static constexpr uint64_t kBytes = uint64_t{1} << 26;
  static constexpr uint64_t kRecordBytes = 512;

  Status<> charge(uint64_t bytes) {
    if (bytes > kBytes - used_) return fail("a model that takes too much memory");
    used_ += bytes;
    return Ok{};
  }
  Status<> charge_text(const std::string& text) { return charge(kRecordBytes + text.size()); }
  // Values not yet charged, before more are decoded: the lists of one record.
  Status<> check_held(uint64_t bytes) const {
    if (bytes > kBytes - used_) return fail("a model that takes too much memory");
    return Ok{};
  }

 private:
  uint64_t used_ = 0;
};

// Copies `count` little-endian values of T from the start of `raw` (which holds at
// least that many bytes) in one block.
template <typename T>
std::vector<T> copy_raw(ByteRange raw, uint64_t count) {
  static_assert(std::endian::native == std::endian::little);
  std::vector<T> values(count);
  if (count != 0) std::memcpy(values.data(), raw.data(), count * sizeof(T));
  return values;
}

Result<std::pair<std::string, std::string>> decode_metadata_entry(ByteRange bytes) {
  std::pair<std::string, std::string> entry;
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) return entry;
    if (field->number == 1) {
      WD_TRY(entry.first, decode_text(field->value));
    } else if (field->number == 2) {
      WD_TRY(entry.second, decode_text(field->value));
    }
  }
}

Result<std::string> read_value_info_name(ByteRange bytes) {
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) return fail("a graph input with no name");
    if (field->number == 1) return decode_text(field->value);
  }
}

Result<std::pair<std::string, AttributeValue>> decode_attribute(ByteRange bytes,
                                                                 const DecodeBudget& budget) {
  std::string name;
  float f = 0.0f;
  int64_t i = 0;
  std::string s;
  std::vector<int64_t> ints;
  uint64_t type = 0;
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) break;
    const WireValue& value = field->value;
    switch (field->number) {
      case 1: {
        WD_TRY(name, decode_text(value));
        break;
      }
      case 2:
        if (value.kind == WireValue::Kind::Fixed32) f = std::bit_cast<float>(value.fixed32);
        break;
      case 3:
        if (value.kind == WireValue::Kind::Varint) i = static_cast<int64_t>(value.varint);
        break;
      case 4: {
        WD_TRY(s, decode_text(value));
        break;
      }
      case 8: {
        WD_CHECK(append_int64s(value, ints));
        WD_CHECK(budget.check_held(ints.size() * sizeof(int64_t)));
        break;
      }
      case 20:
        if (value.kind == WireValue::Kind::Varint) type = value.varint;
        break;
      default:
        break;
    }
  }
  AttributeValue result;
  switch (type) {
    case 1:
      result = f;
      break;
    case 2:
      result = i;
      break;
    case 3:
      result = std::move(s);
      break;
    case 7:
      result = std::move(ints);
      break;
    default:
      break;
  }
  return std::pair{std::move(name), std::move(result)};
}

// A decoded name, charged and added to its list.
Status<> keep_name(Result<std::string> name, DecodeBudget& budget, std::vector<std::string>& list) {
  WD_TRY(std::string kept, std::move(name));
  WD_CHECK(budget.charge_text(kept));
  list.push_back(std::move(kept));
  return Ok{};
}

// The bytes an attribute holds beyond its record.
uint64_t attribute_bytes(const std::pair<std::string, AttributeValue>& attribute) {
  uint64_t bytes = attribute.first.size();
  if (const auto* text = std::get_if<std::string>(&attribute.second)) bytes += text->size();
  if (const auto* ints = std::get_if<std::vector<int64_t>>(&attribute.second)) {
    bytes += ints->size() * sizeof(int64_t);
  }
  return bytes;
}

Result<Node> decode_node(ByteRange bytes, DecodeBudget& budget) {
  Node node;
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) return node;
    const WireValue& value = field->value;
    switch (field->number) {
      case 1:
        WD_CHECK(keep_name(decode_text(value), budget, node.inputs));
        break;
      case 2:
        WD_CHECK(keep_name(decode_text(value), budget, node.outputs));
        break;
      case 4: {
        WD_TRY(node.op_type, decode_text(value));
        WD_CHECK(budget.charge(node.op_type.size()));
        break;
      }
      case 5: {
        if (is_bytes(value)) {
          WD_TRY(auto attribute, decode_attribute(value.bytes, budget));
          WD_CHECK(budget.charge(DecodeBudget::kRecordBytes + attribute_bytes(attribute)));
          node.attributes.insert_or_assign(std::move(attribute.first), std::move(attribute.second));
        }
        break;
      }
      case 7: {
        WD_TRY(node.domain, decode_text(value));
        WD_CHECK(budget.charge(node.domain.size()));
        break;
      }
      default:
        break;
    }
  }
}

// Shape and value count of a tensor are checked against each other before any
// value is copied, so nothing is ever allocated from the dims alone.
Result<Tensor> make_tensor(const std::string& name, std::vector<int64_t> dims, uint64_t data_type,
                           std::optional<ByteRange> raw, std::vector<float> float_data,
                           std::vector<int64_t> int64_data) {
  if (data_type != 1 && data_type != 7) {
    return fail(name + " has element type " + std::to_string(data_type));
  }
  Shape shape(dims.begin(), dims.end());
  // A file's values are counted against the wrapped product of its dims; whether a
  // tensor of that shape may exist at all is the engine's bound, checked only after
  // the count so that ordinary files meet their failures in the usual order.
  uint64_t expected = 1;
  for (const uint64_t extent : shape) expected *= extent;

  const bool use_raw = raw && !raw->empty();
  const uint64_t width = data_type == 1 ? 4 : 8;
  const uint64_t count = use_raw          ? raw->size() / width
                         : data_type == 1 ? float_data.size()
                                          : int64_data.size();
  if (count != expected) {
    return fail(name + " has " + std::to_string(count) + " values for " + std::to_string(expected));
  }
  if (!checked_element_count(shape).ok()) return fail(name + " is too large");

  if (data_type == 1) {
    return Tensor::floats(std::move(shape),
                          use_raw ? copy_raw<float>(*raw, count) : std::move(float_data));
  }
  return Tensor::int64s(std::move(shape),
                        use_raw ? copy_raw<int64_t>(*raw, count) : std::move(int64_data));
}

Result<Initializer> decode_initializer(ByteRange bytes, DecodeBudget& budget) {
  std::string name;
  std::vector<int64_t> dims;
  uint64_t data_type = 0;
  std::vector<float> float_data;
  std::vector<int64_t> int64_data;
  std::optional<ByteRange> raw;
  // The lists decoded so far, and the raw values to be copied.
  const auto held = [&] {
    return (dims.size() + int64_data.size()) * sizeof(int64_t) + float_data.size() * sizeof(float) +
           (raw ? raw->size() : 0);
  };
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) break;
    WD_CHECK(budget.check_held(held()));
    const WireValue& value = field->value;
    switch (field->number) {
      case 1: {
        WD_CHECK(append_int64s(value, dims));
        break;
      }
      case 2:
        if (value.kind == WireValue::Kind::Varint) data_type = value.varint;
        break;
      case 4: {
        WD_CHECK(append_floats(value, float_data));
        break;
      }
      case 7: {
        WD_CHECK(append_int64s(value, int64_data));
        break;
      }
      case 8: {
        WD_TRY(name, decode_text(value));
        break;
      }
      case 9:
        if (is_bytes(value)) raw = value.bytes;
        break;
      case 14:
        if (value.kind == WireValue::Kind::Varint && value.varint == 1) {
          return fail("weights stored outside the file");
        }
        break;
      default:
        break;
    }
  }
  WD_CHECK(budget.charge(DecodeBudget::kRecordBytes + name.size() + held()));
  WD_TRY(Tensor tensor, make_tensor(name, std::move(dims), data_type, raw, std::move(float_data),
                                    std::move(int64_data)));
  return Initializer{std::move(name), std::move(tensor)};
}

Status<> decode_graph(ByteRange bytes, DecodedModel& model, DecodeBudget& budget) {
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) return Ok{};
    if (!is_bytes(field->value)) continue;
    const ByteRange sub = field->value.bytes;
    switch (field->number) {
      case 1: {
        WD_CHECK(budget.charge(DecodeBudget::kRecordBytes));
        WD_TRY(Node node, decode_node(sub, budget));
        model.nodes.push_back(std::move(node));
        break;
      }
      case 5: {
        WD_TRY(Initializer initializer, decode_initializer(sub, budget));
        model.initializers.push_back(std::move(initializer));
        break;
      }
      case 11:
        WD_CHECK(keep_name(read_value_info_name(sub), budget, model.input_names));
        break;
      case 12:
        WD_CHECK(keep_name(read_value_info_name(sub), budget, model.output_names));
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<Initializer> decode_tensor(ByteRange bytes) {
  DecodeBudget budget;
  return decode_initializer(bytes, budget);
}

Result<DecodedModel> decode_model(ByteRange bytes) {
  DecodedModel model;
  DecodeBudget budget;
  std::optional<ByteRange> graph;
  WireReader reader(bytes);
  while (true) {
    WD_TRY(const std::optional<WireField> field, reader.next_field());
    if (!field) break;
    if (!is_bytes(field->value)) continue;
    if (field->number == 7) {
      graph = field->value.bytes;
    } else if (field->number == 14) {
      WD_TRY(auto entry, decode_metadata_entry(field->value.bytes));
      WD_CHECK(
          budget.charge(DecodeBudget::kRecordBytes + entry.first.size() + entry.second.size()));
      model.metadata.insert_or_assign(std::move(entry.first), std::move(entry.second));
    }
  }
  if (!graph || graph->empty()) return fail("not an ONNX model");
  WD_CHECK(decode_graph(*graph, model, budget));
  return model;
}

}  // namespace wd
