#include "rich_clipboard.h"

#include <cstring>

static constexpr char kChannelName[] = "wrenpad/rich_clipboard";
static constexpr char kPngMime[] = "image/png";

// The numbers under which "write" offers each form; get_cb answers by them.
enum TargetInfo : guint {
  kTextInfo = 1,
  kHtmlInfo = 2,
  kWrenInfo = 3,
  kImageInfo = 4,
};

static FlMethodResponse* error_response(const gchar* code, const gchar* message) {
  return FL_METHOD_RESPONSE(fl_method_error_response_new(code, message, nullptr));
}

static void payload_free(ClipboardPayload* payload) {
  g_clear_pointer(&payload->text, g_free);
  g_clear_pointer(&payload->html, g_bytes_unref);
  g_clear_pointer(&payload->wren, g_bytes_unref);
  g_clear_pointer(&payload->image, g_bytes_unref);
  g_free(payload);
}

// A non-empty string under key, or NULL: other types count as absent.
static const gchar* lookup_string(FlValue* map, const gchar* key) {
  FlValue* value = fl_value_lookup_string(map, key);
  if (value == nullptr || fl_value_get_type(value) != FL_VALUE_TYPE_STRING) {
    return nullptr;
  }
  const gchar* text = fl_value_get_string(value);
  return text[0] != '\0' ? text : nullptr;
}

static GBytes* lookup_string_bytes(FlValue* map, const gchar* key) {
  const gchar* text = lookup_string(map, key);
  return text != nullptr ? g_bytes_new(text, strlen(text)) : nullptr;
}

static GBytes* lookup_byte_list(FlValue* map, const gchar* key) {
  FlValue* value = fl_value_lookup_string(map, key);
  if (value == nullptr || fl_value_get_type(value) != FL_VALUE_TYPE_UINT8_LIST ||
      fl_value_get_length(value) == 0) {
    return nullptr;
  }
  return g_bytes_new(fl_value_get_uint8_list(value), fl_value_get_length(value));
}

static void set_bytes(GtkSelectionData* selection, GBytes* bytes) {
  gsize size = 0;
  const guchar* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8, data,
                         static_cast<gint>(size));
}

static void get_cb(GtkClipboard* clipboard, GtkSelectionData* selection, guint info,
                   gpointer user_data) {
  (void)clipboard;
  ClipboardPayload* payload = static_cast<ClipboardPayload*>(user_data);
  switch (info) {
    case kTextInfo:
      gtk_selection_data_set_text(selection, payload->text, -1);
      break;
    case kHtmlInfo:
      set_bytes(selection, payload->html);
      break;
    case kWrenInfo:
      set_bytes(selection, payload->wren);
      break;
    case kImageInfo:
      set_bytes(selection, payload->image);
      break;
    default:
      break;
  }
}

static void clear_cb(GtkClipboard* clipboard, gpointer user_data) {
  (void)clipboard;
  payload_free(static_cast<ClipboardPayload*>(user_data));
}

static FlMethodResponse* write_clipboard(FlValue* args) {
  if (args == nullptr || fl_value_get_type(args) != FL_VALUE_TYPE_MAP) {
    return error_response("bad-arguments", "Expected a map");
  }
  ClipboardPayload* payload = g_new0(ClipboardPayload, 1);
  payload->text = g_strdup(lookup_string(args, "text"));
  payload->html = lookup_string_bytes(args, "html");
  payload->wren = lookup_string_bytes(args, "wren");
  payload->image = lookup_byte_list(args, "image");
  const gchar* image_mime = lookup_string(args, "imageMime");
  payload->image_target = gdk_atom_intern(image_mime != nullptr ? image_mime : kPngMime, FALSE);

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (payload->text != nullptr) {
    gtk_target_list_add_text_targets(list, kTextInfo);
  }
  if (payload->html != nullptr) {
    gtk_target_list_add(list, gdk_atom_intern_static_string(kHtmlTarget), 0, kHtmlInfo);
  }
  if (payload->wren != nullptr) {
    gtk_target_list_add(list, gdk_atom_intern_static_string(kWrenTarget), 0, kWrenInfo);
  }
  if (payload->image != nullptr) {
    gtk_target_list_add(list, payload->image_target, 0, kImageInfo);
  }
  gint n_targets = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n_targets);
  gtk_target_list_unref(list);

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  FlMethodResponse* response = nullptr;
  if (n_targets == 0) {
    payload_free(payload);
    gtk_clipboard_clear(clipboard);
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (gtk_clipboard_set_with_data(clipboard, targets, n_targets, get_cb, clear_cb,
                                         payload)) {
    // Lets a clipboard manager keep every form once this program exits.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else {
    // A refused offer never took ownership, so clear_cb will not run.
    payload_free(payload);
    response = error_response("unavailable", "The clipboard could not be written");
  }
  gtk_target_table_free(targets, n_targets);
  return response;
}

static gboolean has_target(GdkAtom* targets, gint n_targets, GdkAtom target) {
  for (gint i = 0; i < n_targets; i++) {
    if (targets[i] == target) {
      return TRUE;
    }
  }
  return FALSE;
}

// Converts clipboard text to UTF-8: browsers on some systems store HTML as
// UTF-16 with a byte-order mark, and owners may offer broken UTF-8.
static gchar* decode_text(const guchar* data, gsize length) {
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    return g_convert(reinterpret_cast<const gchar*>(data + 2), length - 2, "UTF-8", "UTF-16LE",
                     nullptr, nullptr, nullptr);
  }
  if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    return g_convert(reinterpret_cast<const gchar*>(data + 2), length - 2, "UTF-8", "UTF-16BE",
                     nullptr, nullptr, nullptr);
  }
  return g_utf8_make_valid(reinterpret_cast<const gchar*>(data), length);
}

static void read_string(GtkClipboard* clipboard, FlValue* map, GdkAtom target, const gchar* key) {
  GtkSelectionData* selection = gtk_clipboard_wait_for_contents(clipboard, target);
  if (selection == nullptr) {
    return;
  }
  gint length = 0;
  const guchar* data = gtk_selection_data_get_data_with_length(selection, &length);
  if (data != nullptr && length >= 1) {
    g_autofree gchar* text = decode_text(data, static_cast<gsize>(length));
    if (text != nullptr && text[0] != '\0') {
      fl_value_set_string_take(map, key, fl_value_new_string(text));
    }
  }
  gtk_selection_data_free(selection);
}

static void set_image(FlValue* map, const guchar* data, gsize length) {
  fl_value_set_string_take(map, "image", fl_value_new_uint8_list(data, length));
  fl_value_set_string_take(map, "imageMime", fl_value_new_string(kPngMime));
}

// Returns TRUE when the owner answered for "image/png", even with no bytes:
// an answered but empty PNG ends the image step without a conversion.
static gboolean read_png(GtkClipboard* clipboard, FlValue* map) {
  GtkSelectionData* selection =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(kPngMime));
  if (selection == nullptr) {
    return FALSE;
  }
  gint length = 0;
  const guchar* data = gtk_selection_data_get_data_with_length(selection, &length);
  if (data != nullptr && length > 0) {
    set_image(map, data, static_cast<gsize>(length));
  }
  gtk_selection_data_free(selection);
  return TRUE;
}

// The size comes from a header of a few bytes, while a decoded image takes
// up to four bytes a pixel and the PNG encoder several rows at once. A JPEG
// that is progressive or of several scans is first decoded into the
// coefficients of the whole image, two bytes for each sample of up to four
// components, and drawn again after each scan, which may take a few dozen
// bytes. An image beyond these bounds is not converted. They keep a
// conversion within about 2 s and 256 MB, and still admit screenshots and
// photos of 7680 x 4320, and progressive JPEGs of 11 million pixels in the
// usual ten scans.
static constexpr gint kMaxImageSide = 32768;
static constexpr gint64 kMaxImageBytes = 128 * 1024 * 1024;
static constexpr gint64 kPixelBytes = 4;
static constexpr gint64 kCoefficientJpegPixelBytes = kPixelBytes + 2 * 4;
static constexpr gint64 kMaxDecodedPixels = 128 * 1024 * 1024;

// How the loader will go over the image, learnt from its bytes beforehand;
// and whether the image was refused.
struct DecodeBounds {
  guint passes;                 // times the whole image is decoded, at least 1
  gboolean keeps_coefficients;  // a JPEG decoded into coefficients first
  gboolean refused;             // beyond the bounds, or a vector image
};

static gboolean image_size_allowed(gint width, gint height, const DecodeBounds* bounds) {
  const gint64 pixels = static_cast<gint64>(width) * height;
  const gint64 pixel_bytes = bounds->keeps_coefficients ? kCoefficientJpegPixelBytes : kPixelBytes;
  return width <= kMaxImageSide && height <= kMaxImageSide &&
         pixels * pixel_bytes <= kMaxImageBytes && pixels * bounds->passes <= kMaxDecodedPixels;
}

static gboolean is_standalone_jpeg_marker(guchar marker) {
  // Stuffed zero, fill byte, TEM and the restart markers carry no length.
  return marker == 0x00 || marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

static gboolean is_progressive_jpeg_frame(guchar marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// Counts the scans of JPEG bytes and notes a progressive frame; other images
// are decoded once. Inside entropy-coded data a 0xFF byte is always followed
// by a stuffed zero or a restart marker, so the markers are found byte by
// byte, skipping each segment by its length as the decoder does.
static DecodeBounds plan_decoding(const guchar* data, gsize length) {
  DecodeBounds bounds = {1, FALSE, FALSE};
  if (length < 2 || data[0] != 0xFF || data[1] != 0xD8) {
    return bounds;
  }
  guint scans = 0;
  gboolean progressive = FALSE;
  gsize i = 2;
  while (i + 3 < length) {
    const guchar marker = data[i + 1];
    if (data[i] != 0xFF || is_standalone_jpeg_marker(marker)) {
      i++;
    } else if (marker == 0xD9) {
      break;
    } else {
      scans += marker == 0xDA ? 1 : 0;
      progressive = progressive || is_progressive_jpeg_frame(marker);
      i += 2 + ((static_cast<gsize>(data[i + 2]) << 8) | data[i + 3]);
    }
  }
  bounds.passes = MAX(scans, 1u);
  bounds.keeps_coefficients = progressive || scans > 1;
  return bounds;
}

// The loader announces the format and the size before it takes any pixel
// memory; a size of zero makes it stop there. A vector image is refused at
// any size, as the work of drawing it does not follow from its pixel count.
static void size_prepared_cb(GdkPixbufLoader* loader, gint width, gint height,
                             gpointer user_data) {
  DecodeBounds* bounds = static_cast<DecodeBounds*>(user_data);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  if ((format != nullptr && gdk_pixbuf_format_is_scalable(format)) ||
      !image_size_allowed(width, height, bounds)) {
    bounds->refused = TRUE;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// The decoded image (new reference), or NULL when it is broken or refused.
// The loader tells the format from the bytes, as GTK's own conversion does,
// whatever type the owner named.
static GdkPixbuf* decode_image(const guchar* data, gsize length) {
  DecodeBounds bounds = plan_decoding(data, length);
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(size_prepared_cb), &bounds);
  // A failed write has closed the loader already.
  if (!gdk_pixbuf_loader_write(loader, data, length, nullptr)) {
    return nullptr;
  }
  if (!gdk_pixbuf_loader_close(loader, nullptr) || bounds.refused) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

struct ImageRequest {
  GMainLoop* loop;     // borrowed; quit once the request has ended
  gboolean answered;   // the owner sent contents, possibly empty
  GdkPixbuf* pixbuf;   // owned by the requester, NULL until an image arrives
};

static void image_received_cb(GtkClipboard* clipboard, GtkSelectionData* selection,
                              gpointer user_data) {
  (void)clipboard;
  ImageRequest* request = static_cast<ImageRequest*>(user_data);
  gint length = 0;
  const guchar* data = gtk_selection_data_get_data_with_length(selection, &length);
  request->answered = length >= 0;
  if (data != nullptr && length > 0) {
    request->pixbuf = decode_image(data, static_cast<gsize>(length));
  }
  g_main_loop_quit(request->loop);
}

// Waits as gtk_clipboard_wait_for_contents does, but decodes the bytes where
// GTK received them: its waiting call would copy them first, and an image's
// bytes may be as large as its pixels. Returns whether the owner answered;
// the image, if one was decoded, goes to *pixbuf.
static gboolean fetch_image(GtkClipboard* clipboard, GdkAtom target, GdkPixbuf** pixbuf) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, TRUE);
  ImageRequest request = {loop, FALSE, nullptr};
  gtk_clipboard_request_contents(clipboard, target, image_received_cb, &request);
  // An owner in this process answers before the request returns.
  if (g_main_loop_is_running(loop)) {
    g_main_loop_run(loop);
  }
  *pixbuf = request.pixbuf;
  return request.answered;
}

static gboolean set_png_image(FlValue* map, GdkPixbuf* pixbuf) {
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    return FALSE;
  }
  set_image(map, reinterpret_cast<const guchar*>(buffer), size);
  return TRUE;
}

// Tries the offered types that GTK reads, in the owner's order, until one
// converts. The pixels are decoded here rather than by
// gtk_clipboard_wait_for_image so that their size is checked first.
static void read_converted_image(GtkClipboard* clipboard, FlValue* map, GdkAtom* targets,
                                 gint n_targets) {
  GdkAtom png = gdk_atom_intern_static_string(kPngMime);
  for (gint i = 0; i < n_targets; i++) {
    if (targets[i] == png || !gtk_targets_include_image(&targets[i], 1, FALSE)) {
      continue;
    }
    g_autoptr(GdkPixbuf) pixbuf = nullptr;
    // An owner that left one request unanswered, perhaps after GTK's wait
    // of half a minute, would most likely leave each further one so too.
    if (!fetch_image(clipboard, targets[i], &pixbuf)) {
      return;
    }
    if (pixbuf != nullptr && set_png_image(map, pixbuf)) {
      return;
    }
  }
}

static void read_files(GtkClipboard* clipboard, FlValue* map) {
  g_auto(GStrv) uris = gtk_clipboard_wait_for_uris(clipboard);
  if (uris == nullptr) {
    return;
  }
  FlValue* files = fl_value_new_list();
  for (gchar** uri = uris; *uri != nullptr; uri++) {
    g_autofree gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (file != nullptr) {
      fl_value_append_take(files, fl_value_new_string(file));
    }
  }
  fl_value_set_string_take(map, "files", files);
}

// Each wait runs a nested main loop until the owner answers, so other
// callbacks may run in between.
static FlMethodResponse* read_clipboard() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_autoptr(FlValue) map = fl_value_new_map();
  g_autofree GdkAtom* targets = nullptr;
  gint n_targets = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &n_targets)) {
    return FL_METHOD_RESPONSE(fl_method_success_response_new(map));
  }

  FlValue* types = fl_value_new_list();
  for (gint i = 0; i < n_targets; i++) {
    g_autofree gchar* name = gdk_atom_name(targets[i]);
    fl_value_append_take(types, fl_value_new_string(name));
  }
  fl_value_set_string_take(map, "types", types);

  if (gtk_targets_include_text(targets, n_targets)) {
    g_autofree gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text != nullptr && text[0] != '\0') {
      fl_value_set_string_take(map, "text", fl_value_new_string(text));
    }
  }
  const struct {
    const gchar* target;
    const gchar* key;
  } strings[] = {{kHtmlTarget, "html"}, {kWrenTarget, "wren"}, {kVsCodeTarget, "vscode"}};
  for (const auto& entry : strings) {
    GdkAtom atom = gdk_atom_intern_static_string(entry.target);
    if (has_target(targets, n_targets, atom)) {
      read_string(clipboard, map, atom, entry.key);
    }
  }

  gboolean png_answered = has_target(targets, n_targets, gdk_atom_intern_static_string(kPngMime)) &&
                          read_png(clipboard, map);
  if (!png_answered) {
    read_converted_image(clipboard, map, targets, n_targets);
  }

  if (gtk_targets_include_uri(targets, n_targets)) {
    read_files(clipboard, map);
  }
  return FL_METHOD_RESPONSE(fl_method_success_response_new(map));
}

static void method_call_cb(FlMethodChannel* channel, FlMethodCall* method_call,
                           gpointer user_data) {
  (void)channel;
  (void)user_data;
  const gchar* name = fl_method_call_get_name(method_call);
  g_autoptr(FlMethodResponse) response = nullptr;
  if (strcmp(name, "write") == 0) {
    response = write_clipboard(fl_method_call_get_args(method_call));
  } else if (strcmp(name, "read") == 0) {
    response = read_clipboard();
  } else {
    response = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  fl_method_call_respond(method_call, response, nullptr);
}

RichClipboard* rich_clipboard_new(FlBinaryMessenger* messenger) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  RichClipboard* clipboard = g_new0(RichClipboard, 1);
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  clipboard->channel = fl_method_channel_new(messenger, kChannelName, FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(clipboard->channel, method_call_cb, nullptr, nullptr);
  return clipboard;
}

void rich_clipboard_free(RichClipboard* clipboard) {
  if (clipboard == nullptr) {
    return;
  }
  g_clear_object(&clipboard->channel);
  g_free(clipboard);
}
