// The package's code lives in the engine, interface and tools archives that CMake builds;
// R's build links them around this translation unit.
namespace lumexa_so_anchor {}
