#pragma once

namespace fenwarden {

// Flows held until an answer (a server name, a route) decides them. Only the
// recheck is declared so far: the flow filter's own issue adds the held
// entries. Until then the shared wait holds nothing and a recheck has nothing
// to ask again.
//
// `recheck()` asks every held entry's waiting test again; entries that no
// longer wait leave under the wait's own lock and their settle functions run
// after it. It takes that lock itself, so callers must hold none of the
// filter state's locks.
class AnswerWait {
public:
    virtual ~AnswerWait() = default;

    static AnswerWait& shared();

    virtual void recheck();
};

}  // namespace fenwarden
