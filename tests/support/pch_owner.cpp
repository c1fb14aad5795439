// Compiles the test programs' shared precompiled headers; the program itself
// is never run.
