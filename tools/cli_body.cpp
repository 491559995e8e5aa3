// SPDX-License-Identifier: MIT
//
// The body of a request, from the options curl users type: -d/--data TEXT
// or @FILE (line breaks dropped, as curl drops them), --data-binary (the
// file byte for byte), --json (a JSON body), --data-file FILE, and
// -T/--upload-file FILE, which is streamed when the request is sent.
//
// Main path: load_body() joins the pieces in the order given ('&' between
// -d pieces, none between --json pieces, as curl joins them).
#include <cerrno>
#include <cstring>

#include "cli.h"

namespace cli {
namespace {

bool reads_stdin(const char *path) { return path != nullptr && std::strcmp(path, "-") == 0; }

// The file of a piece: "@FILE" for -d, --data-binary and --json.
const char *piece_file(const DataPiece &piece) {
  return piece.value[0] == '@' ? piece.value + 1 : nullptr;
}

int read_data_file(const char *path, TextBuilder *out) {
  if (read_file(path, out)) return kExitOk;
  return fail(kExitUsage, "cannot read data file '%s': %s", path, std::strerror(errno));
}

// Appends one piece: its text, or its file's bytes (-d: without CR and LF).
int append_piece(const DataPiece &piece, TextBuilder *out) {
  const char *path = piece_file(piece);
  if (path == nullptr) {
    text_append_cstr(out, piece.value);
    return kExitOk;
  }
  TextBuilder file = {nullptr, 0, 0};
  int status = read_data_file(path, &file);
  if (status == kExitOk) {
    for (size_t i = 0; i < file.length; ++i) {
      const char c = file.text[i];
      if (piece.kind == kOptionData && (c == '\r' || c == '\n')) continue;
      text_append(out, &c, 1);
    }
  }
  text_release(&file);
  return status;
}

}  // namespace

bool looks_structured(const char *body, size_t len) {
  size_t i = 0;
  while (i < len && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  return i < len && (body[i] == '{' || body[i] == '[' || body[i] == '<');
}

int check_one_stdin(const Options *o) {
  const char *readers[kMaxDataPieces + 8];
  int count = 0;
  if (reads_stdin(o->value[kOptionConsumerSecretFile])) readers[count++] = "--consumer-secret-file";
  if (reads_stdin(o->value[kOptionTokenSecretFile])) readers[count++] = "--token-secret-file";
  if (reads_stdin(o->value[kOptionDataFile])) readers[count++] = "--data-file";
  if (reads_stdin(o->value[kOptionUploadFile])) readers[count++] = "--upload-file";
  if (reads_stdin(o->value[kOptionCacert])) readers[count++] = "--cacert";
  if (o->command == kCommandBodyHash && reads_stdin(o->argument)) readers[count++] = "body-hash -";
  if (o->command == kCommandVerify && given(o, kOptionRaw)) readers[count++] = "verify --raw";
  for (int i = 0; i < o->data_count; ++i)
    if (reads_stdin(piece_file(o->data[i]))) readers[count++] = "@-";
  if (count > 1)
    return fail(kExitUsage, "standard input can be read once, not by both %s and %s", readers[0],
                readers[1]);
  return kExitOk;
}

int load_body(const Options *o, bool trim_file, Body *body) {
  std::memset(body, 0, sizeof *body);
  if (o->value[kOptionUploadFile] != nullptr) {
    body->given = true;
    body->upload_file = o->value[kOptionUploadFile];
    return kExitOk;
  }
  if (o->value[kOptionDataFile] != nullptr) {
    body->given = true;
    const int status = read_data_file(o->value[kOptionDataFile], &body->store);
    if (status != kExitOk) return status;
    if (trim_file) strip_line_break(&body->store);
    body->data = body->store.text;
    body->length = body->store.length;
    return kExitOk;
  }
  if (o->data_count == 0) return kExitOk;
  body->given = true;
  text_append(&body->store, "", 0);
  for (int i = 0; i < o->data_count; ++i) {
    const DataPiece &piece = o->data[i];
    if (piece.kind == kOptionJson) body->json = true;
    else if (i > 0) text_append_cstr(&body->store, "&");
    const int status = append_piece(piece, &body->store);
    if (status != kExitOk) return status;
  }
  body->data = body->store.text;
  body->length = body->store.length;
  return kExitOk;
}

void release_body(Body *body) { text_release(&body->store); }

}  // namespace cli
