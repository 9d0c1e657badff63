// Compiled only to make the precompiled headers the other targets reuse.
