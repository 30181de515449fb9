/*
 * Exercises the rich clipboard's "write" and "read" channel calls against the real GTK CLIPBOARD
 * selection. SetUp gives each test a fresh messenger and RichClipboard, and the selection is
 * cleared before and after each test so no offer carries over. Writes are checked by listing the
 * targets GTK then offers and fetching their bytes. Reads are checked by first placing an Offer on
 * the clipboard, standing for another program, and then inspecting the map that "read" answers.
 * Free helpers pull typed entries out of that map and build test images.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_test_support.h"
#include "rich_clipboard.h"

namespace {

// Every call() sends its method on this channel through the test messenger.
constexpr char kChannel[] = "wrenpad/rich_clipboard";
// What a GTK owner offers ahead of its own targets, in its order.
constexpr const char* kGtkTargets[] = {"TIMESTAMP", "TARGETS", "MULTIPLE"};

// A listed target whose requests the owner leaves unanswered.
constexpr std::nullopt_t kUnanswered = std::nullopt;

using OfferedTargets = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Stands for another program owning the clipboard: offers each target with
// fixed bytes. GTK serves requests to an owner in the same process directly.
struct Offer {
  // Each pair is a target name and its bytes; an empty optional lists the target but leaves
  // requests for it unanswered. A pair's index is the info value GTK hands back to offer_get_cb.
  OfferedTargets targets;
};

// Answers a request for one target: info is the index given in offer(), so targets.at(info) finds
// the pair. Returning without setting data leaves the selection empty, which the requester sees as
// no answer. Format 8 means byte units, so the bytes arrive exactly as stored.
void offer_get_cb(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
  const auto& bytes = static_cast<Offer*>(user_data)->targets.at(info).second;
  if (!bytes.has_value()) {
    return;
  }
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes->data()),
                         static_cast<gint>(bytes->size()));
}

// GTK calls this when the clipboard stops holding the offer, whether cleared or replaced; it is
// the only place the Offer allocated in offer() is freed.
void offer_clear_cb(GtkClipboard*, gpointer user_data) { delete static_cast<Offer*>(user_data); }

class RichClipboardTest : public ::testing::Test {
 protected:
  // GTK must be initialised once before any clipboard call; without a usable display
  // gtk_init_check fails and the suite stops here.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    messenger_ = standin_messenger_new();
    rich_clipboard_ = rich_clipboard_new(messenger_);
    // Clearing after the RichClipboard exists starts each test from an empty clipboard, whatever
    // an earlier test or the desktop left there.
    gtk_clipboard_clear(clipboard());
  }

  void TearDown() override {
    // Clearing here drops this test's offer, which frees an Offer through offer_clear_cb, before
    // the RichClipboard and the messenger go away.
    gtk_clipboard_clear(clipboard());
    rich_clipboard_free(rich_clipboard_);
    g_clear_object(&messenger_);
  }

  static GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

  // Sends method with args, which may be null, over kChannel and returns the response, which the
  // caller owns.
  FlMethodResponse* call(const char* method, FlValue* args = nullptr) {
    return host_test_invoke(messenger_, kChannel, method, args);
  }

  // Checks that "write" succeeded and answered null. ASSERT_NE returns only from this helper, so
  // the calling test keeps running after a failed write.
  void write(FlValue* args) {
    g_autoptr(FlMethodResponse) response = call("write", args);
    FlValue* result = host_test_success_result(response);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(fl_value_get_type(result), FL_VALUE_TYPE_NULL);
  }

  // The map that "read" answers (new reference), or NULL with a failure.
  FlValue* read() {
    g_autoptr(FlMethodResponse) response = call("read");
    FlValue* result = host_test_success_result(response);
    if (result == nullptr || fl_value_get_type(result) != FL_VALUE_TYPE_MAP) {
      ADD_FAILURE() << "read did not answer a map";
      return nullptr;
    }
    // The response is freed when this function returns, so the map needs its own reference;
    // callers hold it with g_autoptr.
    return fl_value_ref(result);
  }

  // Puts targets on the clipboard as if another program owned it. The Offer lives on the heap
  // because GTK keeps the pointer until offer_clear_cb frees it. The entry names point into its
  // strings, so they stay valid as long as the offer does. Each entry's info is its index. Taking
  // ownership this way replaces any earlier offer and runs that offer's clear callback.
  static void offer(OfferedTargets targets) {
    auto* data = new Offer{std::move(targets)};
    std::vector<GtkTargetEntry> entries;
    for (guint i = 0; i < data->targets.size(); i++) {
      entries.push_back({const_cast<gchar*>(data->targets[i].first.c_str()), 0, i});
    }
    ASSERT_TRUE(gtk_clipboard_set_with_data(clipboard(), entries.data(),
                                            static_cast<guint>(entries.size()), offer_get_cb,
                                            offer_clear_cb, data));
  }

  // Names of the targets the clipboard offers now.
  static std::vector<std::string> offered_targets() {
    std::vector<std::string> names;
    g_autofree GdkAtom* targets = nullptr;
    gint n_targets = 0;
    // Blocks in a nested main loop until the owner answers TARGETS; on failure or an empty
    // clipboard the list stays empty.
    if (gtk_clipboard_wait_for_targets(clipboard(), &targets, &n_targets)) {
      for (gint i = 0; i < n_targets; i++) {
        g_autofree gchar* name = gdk_atom_name(targets[i]);
        names.push_back(name);
      }
    }
    return names;
  }

  // The bytes offered for target, or "<none>" when nothing arrives.
  static std::string offered_bytes(const char* target) {
    // Waits for the owner's answer; a null selection means the target is not offered or the owner
    // left the request unanswered.
    GtkSelectionData* selection =
        gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(target, FALSE));
    if (selection == nullptr) {
      return "<none>";
    }
    gint length = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(selection, &length);
    // Built from the length rather than up to a NUL, so zero bytes inside image data survive.
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    gtk_selection_data_free(selection);
    return bytes;
  }

  FlBinaryMessenger* messenger_ = nullptr;
  RichClipboard* rich_clipboard_ = nullptr;
};

bool contains(const std::vector<std::string>& names, const char* name) {
  for (const std::string& n : names) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

// Keeps the map's own order, so a test can check both which keys "read" set and the order it set
// them in.
std::vector<std::string> keys(FlValue* map) {
  std::vector<std::string> names;
  for (size_t i = 0; i < fl_value_get_length(map); i++) {
    names.push_back(fl_value_get_string(fl_value_get_map_key(map, i)));
  }
  return names;
}

// "<absent>" for a missing key or a value of another type makes a wrong type fail the comparison
// instead of crashing.
std::string string_at(FlValue* map, const char* key) {
  FlValue* value = fl_value_lookup_string(map, key);
  if (value == nullptr || fl_value_get_type(value) != FL_VALUE_TYPE_STRING) {
    return "<absent>";
  }
  return fl_value_get_string(value);
}

// Copies a uint8 list by its length, keeping any zero bytes.
std::string bytes_at(FlValue* map, const char* key) {
  FlValue* value = fl_value_lookup_string(map, key);
  if (value == nullptr || fl_value_get_type(value) != FL_VALUE_TYPE_UINT8_LIST) {
    return "<absent>";
  }
  return std::string(reinterpret_cast<const char*>(fl_value_get_uint8_list(value)),
                     fl_value_get_length(value));
}

// Empty for a missing or non-list value; the elements are read as strings.
std::vector<std::string> strings_at(FlValue* map, const char* key) {
  std::vector<std::string> strings;
  FlValue* value = fl_value_lookup_string(map, key);
  if (value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_LIST) {
    for (size_t i = 0; i < fl_value_get_length(value); i++) {
      strings.push_back(fl_value_get_string(fl_value_get_list_value(value, i)));
    }
  }
  return strings;
}

// A uint8 list holding exactly the string's bytes, embedded zeros included.
FlValue* bytes_value(const std::string& bytes) {
  return fl_value_new_uint8_list(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// With only text given, only text targets appear. "read" then answers exactly two keys, types
// before text, and non-ASCII letters come back unchanged.
TEST_F(RichClipboardTest, WriteOfTextOffersOnlyTextTargets) {
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "text", fl_value_new_string("Grüße aus Bern"));
  write(args);

  std::vector<std::string> targets = offered_targets();
  EXPECT_TRUE(contains(targets, "UTF8_STRING"));
  for (const char* absent : {"text/html", "application/x-wrenpad-fragment", "image/png"}) {
    EXPECT_FALSE(contains(targets, absent)) << absent;
  }
  EXPECT_EQ(offered_bytes("UTF8_STRING"), "Grüße aus Bern");

  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"types", "text"}));
  EXPECT_TRUE(contains(strings_at(map, "types"), "UTF8_STRING"));
  EXPECT_EQ(string_at(map, "text"), "Grüße aus Bern");
}

TEST_F(RichClipboardTest, WriteOffersEveryFormAtOnceAndReadReturnsThem) {
  // The explicit length 16 keeps the embedded zero bytes that the literal alone would cut at the
  // first NUL.
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\0IEND", 16);
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "text", fl_value_new_string("plain"));
  fl_value_set_string_take(args, "html", fl_value_new_string("<p>rich</p>"));
  fl_value_set_string_take(args, "wren", fl_value_new_string("{\"blocks\":[]}"));
  fl_value_set_string_take(args, "image", bytes_value(image));
  write(args);

  std::vector<std::string> targets = offered_targets();
  for (const char* target :
       {"UTF8_STRING", "text/html", "application/x-wrenpad-fragment", "image/png"}) {
    EXPECT_TRUE(contains(targets, target)) << target;
  }
  // Byte buffers go out without a terminating NUL.
  EXPECT_EQ(offered_bytes("text/html"), "<p>rich</p>");
  EXPECT_EQ(offered_bytes("application/x-wrenpad-fragment"), "{\"blocks\":[]}");
  EXPECT_EQ(offered_bytes("image/png"), image);

  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(string_at(map, "text"), "plain");
  EXPECT_EQ(string_at(map, "html"), "<p>rich</p>");
  EXPECT_EQ(string_at(map, "wren"), "{\"blocks\":[]}");
  EXPECT_EQ(bytes_at(map, "image"), image);
  EXPECT_EQ(string_at(map, "imageMime"), "image/png");
  // No uri-list or vscode target was written, so read adds neither a files nor a vscode key.
  EXPECT_EQ(fl_value_lookup_string(map, "files"), nullptr);
  EXPECT_EQ(fl_value_lookup_string(map, "vscode"), nullptr);
}

// An empty html string and values of the wrong FlValue type (bytes for wren, a string for image)
// are ignored, leaving only the text target.
TEST_F(RichClipboardTest, WriteTreatsEmptyAndMistypedValuesAsAbsent) {
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "text", fl_value_new_string("kept"));
  fl_value_set_string_take(args, "html", fl_value_new_string(""));
  fl_value_set_string_take(args, "wren", bytes_value("not a string"));
  fl_value_set_string_take(args, "image", fl_value_new_string("not bytes"));
  write(args);

  std::vector<std::string> targets = offered_targets();
  EXPECT_TRUE(contains(targets, "UTF8_STRING"));
  for (const char* absent : {"text/html", "application/x-wrenpad-fragment", "image/png"}) {
    EXPECT_FALSE(contains(targets, absent)) << absent;
  }
}

// With imageMime given, the bytes are offered under that target exactly as passed. They are no
// real image, so any decoding or conversion would alter or lose them. Neither a PNG nor a text
// target appears.
TEST_F(RichClipboardTest, WriteOffersAnImageUnderItsOwnTypeWithoutConversion) {
  const std::string jpeg("\xff\xd8\xff\xe0 not really a jpeg");
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "image", bytes_value(jpeg));
  fl_value_set_string_take(args, "imageMime", fl_value_new_string("image/jpeg"));
  write(args);

  std::vector<std::string> targets = offered_targets();
  EXPECT_TRUE(contains(targets, "image/jpeg"));
  EXPECT_FALSE(contains(targets, "image/png"));
  EXPECT_FALSE(contains(targets, "UTF8_STRING"));
  EXPECT_EQ(offered_bytes("image/jpeg"), jpeg);
}

// A write with nothing usable still removes another owner's earlier offer: an empty map and a map
// whose only value is mistyped both leave no targets, and read then answers an empty map.
TEST_F(RichClipboardTest, WriteWithNothingToOfferClearsTheClipboard) {
  offer({{"UTF8_STRING", "old"}});
  g_autoptr(FlValue) empty = fl_value_new_map();
  write(empty);
  EXPECT_TRUE(offered_targets().empty());
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(fl_value_get_length(map), 0u);

  offer({{"UTF8_STRING", "old"}});
  g_autoptr(FlValue) mistyped = fl_value_new_map();
  fl_value_set_string_take(mistyped, "text", fl_value_new_int(7));
  write(mistyped);
  EXPECT_TRUE(offered_targets().empty());
}

TEST_F(RichClipboardTest, WriteRefusesArgumentsThatAreNotAMap) {
  // The test keeps ownership of each argument and drops it after its call.
  FlValue* cases[] = {fl_value_new_list(), fl_value_new_string("text"), fl_value_new_null()};
  for (FlValue* args : cases) {
    g_autofree gchar* text = fl_value_to_string(args);
    SCOPED_TRACE(text);
    g_autoptr(FlMethodResponse) response = call("write", args);
    host_test_expect_error(response, "bad-arguments", "Expected a map");
    fl_value_unref(args);
  }
}

TEST_F(RichClipboardTest, ReadOfAnEmptyClipboardIsAnEmptyMap) {
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(fl_value_get_length(map), 0u);
}

TEST_F(RichClipboardTest, ReadDecodesHtmlWhateverItsEncoding) {
  // "<b>Grüße</b>" in UTF-8, UTF-16LE and UTF-16BE with byte-order marks.
  const std::string utf8 = "<b>Gr\xc3\xbc\xc3\x9f" "e</b>";
  std::string le = "\xff\xfe";
  std::string be = "\xfe\xff";
  // Every character is below 0x100, so its low and high bytes are its UTF-16 code unit; le and be
  // then hold the same text as utf8, each after its byte-order mark.
  const gunichar characters[] = {'<', 'b', '>', 'G', 'r', 0xfc, 0xdf, 'e', '<', '/', 'b', '>'};
  for (gunichar c : characters) {
    le += static_cast<char>(c & 0xff);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xff);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"utf-8", utf8}, {"utf-16le", le}, {"utf-16be", be}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    offer({{"text/html", bytes}});
    g_autoptr(FlValue) map = read();
    ASSERT_NE(map, nullptr);
    // Whatever the encoding, html comes back as the UTF-8 text. The types list is exactly what GTK
    // offers: its own three targets first, then the offered one.
    EXPECT_EQ(string_at(map, "html"), utf8);
    EXPECT_EQ(strings_at(map, "types"), (std::vector<std::string>{kGtkTargets[0], kGtkTargets[1],
                                                                  kGtkTargets[2], "text/html"}));
  }
}

TEST_F(RichClipboardTest, ReadRepairsBrokenUtf8AndSkipsEmptyStrings) {
  // One target per rule: invalid UTF-8 in the fragment, a vscode target, and an empty html string.
  offer({{"application/x-wrenpad-fragment", "a\xff" "b"},
         {"vscode-editor-data", "{\"mode\":\"dart\"}"},
         {"text/html", ""}});
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the bytes around it are kept.
  EXPECT_EQ(string_at(map, "wren"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(string_at(map, "vscode"), "{\"mode\":\"dart\"}");
  // An empty string sets no key, though its target is still listed in types.
  EXPECT_EQ(fl_value_lookup_string(map, "html"), nullptr);
  EXPECT_EQ(strings_at(map, "types"),
            (std::vector<std::string>{kGtkTargets[0], kGtkTargets[1], kGtkTargets[2],
                                      "application/x-wrenpad-fragment", "vscode-editor-data",
                                      "text/html"}));
}

// A 2x1 24-bit BMP: a red pixel, then a blue one (rows are stored BGR,
// padded to four bytes).
std::string two_pixel_bmp() {
  const unsigned char bmp[] = {
      'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                   // file header
      40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,     // info header
      8, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0, 0};                       // pixels
  return std::string(reinterpret_cast<const char*>(bmp), sizeof bmp);
}

// The pixels of PNG bytes (new reference), or NULL when they do not decode.
GdkPixbuf* decode_png(const std::string& png) {
  // Uses the PNG loader only, so bytes in any other format fail instead of being accepted.
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                               nullptr) ||
      !gdk_pixbuf_loader_close(loader, nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns its pixbuf and is freed on return, so the caller gets its own reference.
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

// A BMP is converted: imageMime becomes image/png, the bytes begin with the PNG signature, and
// decoding them gives the same 2x1 pixels.
TEST_F(RichClipboardTest, ReadConvertsAnImageOfAnotherTypeToPng) {
  offer({{"image/bmp", two_pixel_bmp()}});
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(string_at(map, "imageMime"), "image/png");
  std::string png = bytes_at(map, "image");
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));

  g_autoptr(GdkPixbuf) pixbuf = decode_png(png);
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 1);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The second pixel starts n_channels bytes in: 3 without alpha, 4 with it.
  const int step = gdk_pixbuf_get_n_channels(pixbuf);
  EXPECT_EQ((std::vector<int>{pixels[0], pixels[1], pixels[2]}), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ((std::vector<int>{pixels[step], pixels[step + 1], pixels[step + 2]}),
            (std::vector<int>{0, 0, 255}));
}

// Appends the low size bytes of value, least significant first; e.g. 2835 with size 4 gives 13 0B
// 00 00.
void append_le(std::string& bytes, uint32_t value, int size) {
  for (int i = 0; i < size; i++) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// A run-length BMP of a few bytes, whatever size it claims: one palette entry
// and a single code that ends the bitmap.
std::string bmp_claiming(uint32_t width, uint32_t height) {
  std::string info;
  for (uint32_t field : {40u, width, height}) {
    append_le(info, field, 4);
  }
  append_le(info, 1, 2);   // planes
  append_le(info, 8, 2);   // bits per pixel
  for (uint32_t field : {1u, 2u, 2835u, 2835u, 1u, 0u}) {  // BI_RLE8, data size, ..., 1 colour
    append_le(info, field, 4);
  }
  const std::string palette(4, '\0');
  const std::string pixels("\0\1", 2);
  // Pixel data begins after the 14-byte file header, the info block and the palette: 14 + 40 + 4 =
  // 58.
  const uint32_t offset = 14 + static_cast<uint32_t>(info.size() + palette.size());
  std::string bmp = "BM";
  // The file size adds the two pixel bytes: 58 + 2 = 60.
  append_le(bmp, offset + static_cast<uint32_t>(pixels.size()), 4);
  append_le(bmp, 0, 4);
  append_le(bmp, offset, 4);
  return bmp + info + palette + pixels;
}

// Writes the low 16 bits big-endian; e.g. 2048 gives 08 00.
void append_be16(std::string& bytes, size_t value) {
  bytes += static_cast<char>((value >> 8) & 0xff);
  bytes += static_cast<char>(value & 0xff);
}

// 0xFF, the marker, then a big-endian length counting its own two bytes plus the body; e.g. a
// 6-byte body gives length 8.
std::string jpeg_segment(unsigned char marker, const std::string& body) {
  std::string segment = {'\xff', static_cast<char>(marker)};
  append_be16(segment, body.size() + 2);
  return segment + body;
}

// A grey progressive JPEG whose repeated AC scans each end every block with
// runs of 2^14 end-of-block codes: a few dozen bytes for each pass the
// decoder makes over the image, which also keeps two bytes of coefficients a
// pixel. Its APP1 segment holds bytes that only look like scan markers.
std::string jpeg_of_scans(uint32_t width, uint32_t height, int ac_scans, int fake_markers) {
  // 8x8 blocks in the image; e.g. 2048x2048 gives 256 * 256 = 65536.
  const size_t blocks = (width / 8) * (height / 8);
  std::string frame(1, '\x08');
  append_be16(frame, height);
  append_be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);
  std::string one_code(16, '\0');  // a single Huffman code, "0"
  one_code[0] = 1;
  std::string fake_scans;
  for (int i = 0; i < fake_markers; i++) {
    fake_scans += "\xff\xda";
  }
  // The first scan's data is one zero byte per eight blocks: 65536 blocks give 8192 bytes.
  std::string jpeg = "\xff\xd8" + jpeg_segment(0xE1, fake_scans) +
                     jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
                     jpeg_segment(0xC2, frame) +
                     jpeg_segment(0xC4, std::string(1, '\x00') + one_code + std::string(1, '\0')) +
                     jpeg_segment(0xC4, "\x10" + one_code + "\xe0") +
                     jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) +
                     std::string(blocks / 8, '\0');
  // Each AC scan carries blocks / 16384 * 15 / 8 + 1 zero bytes; for 65536 blocks that is 4 * 15 /
  // 8 + 1 = 8 bytes.
  const std::string ac_scan = jpeg_segment(0xDA, std::string("\x01\x01\x00\x01\x3f\x00", 6)) +
                              std::string(blocks / 16384 * 15 / 8 + 1, '\0');
  for (int i = 0; i < ac_scans; i++) {
    jpeg += ac_scan;
  }
  return jpeg + "\xff\xd9";
}

// Each case offers one image claiming a size and expects conversion only inside the reader's
// limits: 32768 wide converts, while 32769 wide or high does not. Pixel counts such as 8193x4096
// or 5793x5793 are refused even with each side in range. The JPEG cases hold 2048x2048 and vary
// the scan count, with or without fake scan markers in APP1, and a 4096x4096 progressive image
// with no AC scans is refused.
TEST_F(RichClipboardTest, ReadConvertsAnImageOnlyWithinTheBoundsOfItsDecoding) {
  const struct {
    const char* name;
    const char* target;
    std::string bytes;
    int width;
    int height;
    bool converted;
  } cases[] = {
      {"widest", "image/bmp", bmp_claiming(32768, 1), 32768, 1, true},
      {"too wide", "image/bmp", bmp_claiming(32769, 1), 32769, 1, false},
      {"too high", "image/bmp", bmp_claiming(1, 32769), 1, 32769, false},
      {"too many pixels", "image/bmp", bmp_claiming(8193, 4096), 8193, 4096, false},
      {"square, too many pixels", "image/bmp", bmp_claiming(5793, 5793), 5793, 5793, false},
      {"bomb", "image/bmp", bmp_claiming(12000, 12000), 12000, 12000, false},
      {"ten scans", "image/jpeg", jpeg_of_scans(2048, 2048, 9, 0), 2048, 2048, true},
      {"ten scans, markers in data", "image/jpeg", jpeg_of_scans(2048, 2048, 9, 100), 2048, 2048,
       true},
      {"too many scans for the size", "image/jpeg", jpeg_of_scans(2048, 2048, 99, 0), 2048, 2048,
       false},
      {"progressive, too large for its coefficients", "image/jpeg", jpeg_of_scans(4096, 4096, 0, 0),
       4096, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer({{c.target, c.bytes}});
    g_autoptr(FlValue) map = read();
    ASSERT_NE(map, nullptr);
    // A refused image leaves out both image keys rather than setting only one of them.
    if (!c.converted) {
      EXPECT_EQ(fl_value_lookup_string(map, "image"), nullptr);
      EXPECT_EQ(fl_value_lookup_string(map, "imageMime"), nullptr);
      continue;
    }
    EXPECT_EQ(string_at(map, "imageMime"), "image/png");
    // A converted image must decode as PNG at the size it claimed.
    g_autoptr(GdkPixbuf) pixbuf = decode_png(bytes_at(map, "image"));
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), c.height);
  }
}

// An image/png target answering with no bytes ends the image step: the BMP after it is not tried
// and no image keys are set.
TEST_F(RichClipboardTest, ReadOfAnEmptyPngEndsTheImageStep) {
  offer({{"image/png", ""}, {"image/bmp", two_pixel_bmp()}});
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(fl_value_lookup_string(map, "image"), nullptr);
  EXPECT_EQ(fl_value_lookup_string(map, "imageMime"), nullptr);
}

// Whether the BMP after a GIF is tried depends on how the GIF answered: undecodable bytes and an
// empty answer both let the next type convert, while an unanswered request ends the image step.
TEST_F(RichClipboardTest, ReadTriesTheNextImageTypeOnlyAfterAnAnswer) {
  const struct {
    const char* name;
    std::optional<std::string> first;
    bool converted;
  } cases[] = {
      {"undecodable", std::string("not an image"), true},
      {"empty", std::string(), true},
      {"unanswered", kUnanswered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer({{"image/gif", c.first}, {"image/bmp", two_pixel_bmp()}});
    g_autoptr(FlValue) map = read();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(fl_value_lookup_string(map, "image") != nullptr, c.converted);
  }
}

// Only file: URIs become paths, with percent-escapes decoded (%20 becomes a space), and the https
// entry is dropped; the CRLF-separated list keeps its order.
TEST_F(RichClipboardTest, ReadListsTheLocalFilesOfAUriList) {
  offer({{"text/uri-list",
          "file:///tmp/a%20b.txt\r\nhttps://example.org/page\r\nfile:///tmp/c.txt\r\n"}});
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(strings_at(map, "files"), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c.txt"}));
  EXPECT_TRUE(contains(strings_at(map, "types"), "text/uri-list"));
}

// files is an empty list, not absent, when a uri-list holds no local path.
TEST_F(RichClipboardTest, ReadSetsFilesEvenWhenNoUriIsLocal) {
  offer({{"text/uri-list", "https://example.org/page\r\n"}});
  g_autoptr(FlValue) map = read();
  ASSERT_NE(map, nullptr);
  FlValue* files = fl_value_lookup_string(map, "files");
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(fl_value_get_type(files), FL_VALUE_TYPE_LIST);
  EXPECT_EQ(fl_value_get_length(files), 0u);
}

// Method names match exactly and by case, so clear, a capitalised Read and an empty name all get
// not-implemented.
TEST_F(RichClipboardTest, OtherMethodsAreNotImplemented) {
  for (const char* method : {"clear", "Read", ""}) {
    g_autoptr(FlMethodResponse) response = call(method);
    EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response)) << method;
  }
}

}  // namespace
