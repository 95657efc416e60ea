// A stand-in NVRTC library for loader tests: it offers nvrtcVersion and nvrtcGetErrorString but
// no nvrtcGetProgramLog, so one resolver fails while the others work.

extern "C" {

int nvrtcVersion(int* major, int* minor) {
  *major = 99;
  *minor = 1;
  return 0;
}

const char* nvrtcGetErrorString(int) { return "stub error"; }

int nvrtcCreateProgram(void**, const char*, const char*, int, const char* const*,
                       const char* const*) {
  return 1;
}
int nvrtcCompileProgram(void*, int, const char* const*) { return 1; }
int nvrtcGetPTXSize(void*, unsigned long*) { return 1; }
int nvrtcGetPTX(void*, char*) { return 1; }
int nvrtcGetProgramLogSize(void*, unsigned long*) { return 1; }
int nvrtcDestroyProgram(void**) { return 0; }

}  // extern "C"
