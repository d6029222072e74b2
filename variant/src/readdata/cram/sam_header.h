// The SAM header model of the CRAM layer: the header text plus its lines as
// typed records with ordered tags, indexed by reference name (@SQ SN), read
// group (@RG ID) and program (@PG ID, with the PP links of program chains).
// Nothing here throws; failures give -1 or null.
#pragma once

#include <cstddef>
#include <cstdint>

struct sam_header_model;

struct sam_header_tag {
    sam_header_tag* next;
    const char* str; // two key characters, ':', the value; NUL-terminated
    int32_t len;
};

// Lines of one type form a ring in insertion order.
struct sam_header_line {
    sam_header_line* next;
    sam_header_line* prev;
    sam_header_tag* tag;
    int32_t order; // number of the line among the lines of its type, from 0
    char type[3];
};

struct sq_entry {
    const char* name; // SN value, or null
    int64_t len;      // LN value, 0 when absent
    sam_header_line* line;
    sam_header_tag* tag;
};

struct rg_entry {
    const char* name; // ID value, or null
    sam_header_line* line;
    sam_header_tag* tag;
    int32_t name_len;
};

struct pg_entry {
    const char* name; // ID value, or null
    sam_header_line* line;
    sam_header_tag* tag;
    int32_t name_len;
    int32_t id;      // own index
    int32_t prev_id; // index of the program named by PP, -1 when none
};

sam_header_model* sam_header_new();
// Parses a header text (len 0: NUL-terminated); null when it fails to parse.
sam_header_model* sam_header_parse(const char* text, size_t len);
// Appends text to the model and parses the added lines; 0 or -1 (after
// printing "<message> at line <n>: "<line>"").  Lines before the error stay.
int sam_header_add_text(sam_header_model* h, const char* text, size_t len);
// Recomputes the program chains; -1 when some PP names no known program.
int sam_header_link_programs(sam_header_model* h);
// The first line of a type (key null), or the first whose tag key has value.
sam_header_line* sam_header_find_line(sam_header_model* h, const char* type, const char* key, const char* value);
// The line's first tag with the key; *prev receives the tag before it (null
// for the first), or the last tag when none matches.
sam_header_tag* sam_header_find_tag(sam_header_model* h, sam_header_line* line, const char* key, sam_header_tag** prev);
// Key, value, key, value, ..., null: each replaces the line's tag with that
// key or is appended as its last tag.
int sam_header_set_tags(sam_header_model* h, sam_header_line* line, ...);
// Type, then key, value, ..., null; the new line's number within its type.
int sam_header_add_line(sam_header_model* h, const char* type, ...);
rg_entry* sam_header_find_read_group(sam_header_model* h, const char* id);
// Regenerates the text from the lines: @HD first, then the other types in
// the order of the type index.
int sam_header_rebuild_text(sam_header_model* h);
const char* sam_header_text(const sam_header_model* h);
size_t sam_header_text_length(const sam_header_model* h);
void sam_header_release(sam_header_model* h);

// Entries of the indexes.
int sam_header_nref(const sam_header_model* h);
sq_entry* sam_header_ref(sam_header_model* h, int i);
// Index of the @SQ line named name, or -1.
int sam_header_ref_index(const sam_header_model* h, const char* name);
int sam_header_nrg(const sam_header_model* h);
rg_entry* sam_header_rg(sam_header_model* h, int i);
int sam_header_npg(const sam_header_model* h);
pg_entry* sam_header_pg(sam_header_model* h, int i);
// Programs no other program names in PP, in index order.
int sam_header_npg_end(const sam_header_model* h);
const int32_t* sam_header_pg_end(const sam_header_model* h);
