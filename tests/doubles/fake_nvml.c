/* A stand-in for the NVIDIA management library on machines without an NVIDIA
 * driver. Two devices; the return codes come from the environment:
 *   FAKE_NVML_INIT        result of nvmlInit_v2 (default 0)
 *   FAKE_NVML_MEMORY_FAIL index of the device whose memory query fails
 *   FAKE_NVML_NO_CAPABILITY  when set, the capability query fails
 */
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef struct FakeDevice *nvmlDevice_t;
typedef struct {
  unsigned long long total, free, used;
} nvmlMemory_t;

struct FakeDevice {
  const char *name;
  unsigned long long total_bytes;
};

static struct FakeDevice devices[2] = {
    {"Fake GPU 0", 8ULL * 1024 * 1024 * 1024},
    {"Fake GPU 1", 12ULL * 1024 * 1024 * 1024 + 1048575ULL},
};

static int env_int(const char *name, int fallback) {
  const char *value = getenv(name);
  return value != NULL && *value != '\0' ? atoi(value) : fallback;
}

static void copy_text(char *out, unsigned length, const char *text) {
  if (length == 0) return;
  strncpy(out, text, length - 1);
  out[length - 1] = '\0';
}

nvmlReturn_t nvmlInit_v2(void) { return env_int("FAKE_NVML_INIT", 0); }
nvmlReturn_t nvmlShutdown(void) { return 0; }

nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned length) {
  copy_text(version, length, "555.42.02");
  return 0;
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int *version) {
  *version = 12040;
  return 0;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned *count) {
  *count = 2;
  return 0;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t *device) {
  if (index >= 2) return 2;
  *device = &devices[index];
  return 0;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned length) {
  copy_text(name, length, device->name);
  return 0;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory) {
  if (env_int("FAKE_NVML_MEMORY_FAIL", -1) == (int)(device - devices)) return 999;
  memory->total = device->total_bytes;
  memory->free = device->total_bytes / 2;
  memory->used = device->total_bytes - memory->free;
  return 0;
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int *major, int *minor) {
  (void)device;
  if (getenv("FAKE_NVML_NO_CAPABILITY") != NULL) return 3;
  *major = 8;
  *minor = 6;
  return 0;
}
