// The vector store's file, "vectors.db", and the choice between the small
// text model and the installed family that the store's contents decide.
#pragma once

#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "providers/llama_server.hpp"

namespace orvix::vector {

// Opens "<data dir>/vectors.db" read-write (creating the folder, the file and
// its tables when missing) with the WAL journal and the 30 s busy time-out,
// as store_file::open opens it (a regular file only, not mapped, refused
// when another file under its name is still in use). Every user opens a
// connection of its own; failures carry the context "open vectors.db".
db::Connection open_store(const std::string& data_dir);
std::string store_path(const std::string& data_dir);

// Whether the "embed" role is to serve the small text model rather than the
// installed larger family: ORVIX_EMBED_FAMILY decides when set ("small"
// exactly); otherwise no family, a VRAM budget below the family's needs, or
// neither GPU layers nor a store already made with the family.
bool embed_family(const std::string& data_dir, const std::optional<providers::llama_server::EmbedModel>& family);
// Forgets the store's remembered majority models; for tests only.
void reset_family_memo_for_tests();

}  // namespace orvix::vector
