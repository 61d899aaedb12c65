// Nothing of its own: the target that builds the precompiled GoogleTest headers the test
// programs share.
