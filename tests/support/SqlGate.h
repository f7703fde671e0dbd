#pragma once
// Statements a test keeps running for as long as it needs: the SQL function
// kesta_gate() waits while a gate is closed and tells the test when a statement
// is inside. With it a test shows what happens *while* a statement runs
// without guessing how long it takes.
namespace testsupport {

class SqlGate {
public:
    // Makes kesta_gate() known to every SQLite connection opened from now on
    // (connections already open do not know it). Call it before the test's
    // database is first opened; calling it again does nothing.
    static void install();

    // Closes the one gate of the process (one object at a time). Without a
    // gate object kesta_gate() returns at once.
    SqlGate();
    // Opens the gate, so that nothing stays waiting behind the test.
    ~SqlGate();
    SqlGate(const SqlGate &) = delete;
    SqlGate &operator=(const SqlGate &) = delete;

    // Waits until `count` statements are inside kesta_gate(); false only when
    // the hang guard ran out first.
    bool waitUntilInside(int count = 1);
    // Statements inside kesta_gate() now.
    int inside() const;
    // Lets every waiting statement (and every later one) through.
    void open();
};

} // namespace testsupport
