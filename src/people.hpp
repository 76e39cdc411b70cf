// People gathered from speakers and faces.
#pragma once

#include <cstdint>

namespace orvix::db {
class Connection;
}

namespace orvix::people {

// Start-up repair: renumbers the automatic face people ("Person N") to 1..n.
// Returns how many were renamed.
std::uint64_t compact_auto_face_names(db::Connection& conn);

// While no face model is installed (and faces are not switched off or in demo
// mode), faces are embedded with a cheap hash; this switches that on.
void enable_face_hash_interim();
// Once a face model is set, switches the hash stand-in off again, but only
// when enable_face_hash_interim switched it on in this process.
void end_face_hash_interim();

}  // namespace orvix::people
