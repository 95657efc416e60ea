// A stand-in mlx5 library without the LAG port entry points of the version the loader asks for.
extern "C" int mlx5dv_stub_marker() { return 0; }
