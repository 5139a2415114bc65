// Small routines of the virtual file layer: named nodes in linked lists, name checks, the kind and device
// tables, path building and searching, environment references in paths and the parser of path
// texts. Paths are joined with "/".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int VV_CHAR = 0;     // the node holds an 8-character blank-padded name after its first two words
constexpr int VV_PTRCHAR = 1;  // the node holds a pointer to a NUL-terminated name there

// The first node of a singly linked list (next pointer first) whose name equals `name` without regard to
// case (vvsslnk) or exactly (vvsslnk_cs); null when none. A length of -1 means the name's own length.
void *vvsslnk(void *first, const char *name, int32_t length, int flag);
void *vvsslnk_cs(void *first, const char *name, int32_t length, int flag);
// Takes `node` out of the singly linked list at *head: 0, or -1 for a null node or one not in the list.
int vvunlink(void **head, void *node);

// 1 when the text is letters, digits and the `extra` characters, possibly followed by blanks only; else 0.
// An empty text gives 1.
int vvnamechk(const char *text, int32_t length, const char *extra);
// Writes `number` right-aligned into field[0..width) in `base` (digits "0123456789abcdef"), stopping when
// the number is exhausted; the field keeps its other characters.
void vvnumtxt(uint64_t number, char *field, int width, int base);
// -1, 0 or 1: n bytes compared without regard to case.
int vvcasecmp(const char *a, const char *b, int n);

// The kind table: with a non-blank 8-character kind, copies its extension (3 characters and a NUL) into
// `ext`; with a blank kind, writes into `kind` the kind of the extension `ext`. 0, or -1 when not found
// (compared without regard to case).
int vvkindext(char kind[8], char ext[4]);
// The first direction alone.
int vvkind2ext(const char kind[8], char ext[4]);
// Device code (1 "DISK    ", 2 "DUMMY   "; a blank name is 1) or -1; and the name of a code (null when
// unknown).
int vvdevcode(const char name[8]);
const char *vvdevname(int code);

// "directory/name.ext": the name without trailing blanks, "." and the extension when there is one.
void vvmkpath(std::string *out, const char *directory, const char *name, const char *ext, int32_t namelen);
// The index of the first directory of dirs[first..end) in which "directory/name.ext" exists (the extension
// left out when blank), with that path in `out`; -1 when none.
int vvfindmem(int first, int end, const std::vector<std::string> &dirs, const char *name, int32_t namelen,
              const char *ext, std::string *out);
// mode 8: 0 when the path is a directory, ENOTDIR when not, else the error of its status; other modes test
// access (0 existence, 2 write, 4 read, 1 search): 0 or the error number.
int vvpathtest(const char *path, int mode);
// The first failure of vvpathtest over a list of paths, or 0.
int vvpathstest(const std::vector<std::string> &paths, int mode);

// 0 the value copied, 1 the value cut to `size`-1 bytes, 2 not set (empty buffer). `length` gets the length
// copied.
int vvgetenv(const char *name, char *buffer, int32_t size, int32_t *length);
// Replaces every reference "!NAME" (the name runs to the next "/", "\" or the end and is upper-cased) by
// the variable's value: 0, or -1 when a variable is not set or its value is longer than 257 bytes.
int vvexpand(const char *text, std::string *out);
// Splits a path text into paths: quoted paths ("..." or '...', references expanded), unquoted
// words (an environment variable's name gives its value; references expanded), separated by blanks,
// newlines, "(", ")" and ","; no path found: the whole text expanded. The canonical text is the single path,
// or "(" the paths separated by blanks ")". 0, or -1 when an expansion fails.
int vvpathspec(const char *text, int32_t length, std::vector<std::string> *paths, std::string *canonical);
