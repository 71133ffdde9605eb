// Record layouts of the keyed data files and the conversions every store shares: the key value
// of a record and the text form in which a field is stored.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One field of a record: its name (column name in the store), offset and width in bytes.
struct KeyedField {
  std::string name;
  int offset = 0;
  int width = 0;
};

// The layout of a data file: DOS file name ("QUERY.DAT"), record size, fields, and the one key
// (name, and offset/width of the key field in the record). Duplicates allowed or not.
struct KeyedLayout {
  std::string dos_name;
  int record_size = 0;
  std::vector<KeyedField> fields;
  std::string key_name;
  int key_offset = 0;
  int key_width = 0;
  bool unique_key = true;
};

// The table that holds the file's records: the DOS name without its extension ("QUERY").
std::string table_name(const KeyedLayout& layout);
// The index of the field that is the key field, or -1 when the key is not one whole field.
int key_field_index(const KeyedLayout& layout);
// A text naming the layout exactly (fields, offsets, widths, key, unique or not): two files of
// the same layout have the same text.
std::string layout_text(const KeyedLayout& layout);

// The key value of a key field: a-z turned into capitals, nothing else changed; empty when the
// field is entirely blank (such a record is not in the key).
std::string key_value(const char* field, int width);
// The same conversion for positioning: a blank field gives blanks, not the empty value.
std::string key_for_position(const char* field, int width);

// A field's fixed-width bytes (code page 437) as the UTF-8 text stored in its column; control
// bytes stay themselves.
void encode_field(const char* bytes, int n, std::string& out);
// Stored UTF-8 text back into at most width code page 437 bytes, padded with blanks; a character
// the code page lacks becomes '?'.
void decode_field(const unsigned char* text, int n, char* out, int width);

}  // namespace platform
