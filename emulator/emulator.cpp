namespace emulator {}
