// Exception notes (PEP 678): lines that the host prints under an exception's
// message, used to tell the user where a failure happened. Hosts before 3.11
// keep no notes; there these helpers leave the exception alone.
#pragma once

#include "host/errors.hpp"

namespace zrv::host {

inline constexpr bool kHasNotes = PY_VERSION_HEX >= 0x030B0000;

// The pending exception, taken out of the interpreter while a note is made
// (making it may run host code, which must not see an error set) and put back
// when this goes out of scope.
class PendingError {
public:
    PendingError();
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

    // An ordinary exception (of the Exception class): the only kind that gets
    // notes. SystemExit, KeyboardInterrupt and the like pass unchanged.
    bool ordinary() const;
    // The exception itself, normalized.
    nb::handle exception() const { return exc_; }
    // exc.add_note(text); a failure to add it is dropped.
    void add_note(nb::handle text);

private:
    PyObject* exc_;
};

// Adds the text that make_text() returns (a str, or null for none) as a note
// to the pending exception. Never raises: if the text cannot be made or added,
// the pending exception stays as it was.
template <class MakeText>
void add_note(MakeText make_text) {
    if constexpr (kHasNotes) {
        PendingError pending;
        if (!pending.ordinary()) return;
        try {
            if (nb::object text = make_text()) pending.add_note(text);
        } catch (nb::python_error&) {
            // The note is lost; the exception it was for still stands.
        }
    }
}

// Runs step(); a Python exception thrown from it gets make_text() as a note
// on its way out.
template <class Step, class MakeText>
auto noting(Step step, MakeText make_text) -> decltype(step()) {
    try {
        return step();
    } catch (nb::python_error& e) {
        e.restore();
    }
    add_note(make_text);
    raise_pending();
}

}  // namespace zrv::host
