#pragma once

namespace fenwarden {

// The launch chains of programs, kept across runs in "lineage.json". Only the
// load at start and the save at stop are declared so far; the store belongs to
// the program identity issue, so until then it reads and writes nothing.
class Lineage {
public:
    virtual ~Lineage() = default;

    static Lineage& shared();

    // Reads the file of the extension's folder, dropping chains whose
    // processes no longer match.
    virtual void load();
    virtual void save();
};

}  // namespace fenwarden
