/* A stand-in for the NVIDIA management library on machines without an NVIDIA
 * driver. Two devices unless told otherwise; the environment chooses:
 *   FAKE_NVML_INIT        result of nvmlInit_v2 (default 0)
 *   FAKE_NVML_MEMORY_FAIL index of the device whose memory query fails
 *   FAKE_NVML_NO_CAPABILITY  when set, the capability query fails
 *   FAKE_NVML_CUDA        the CUDA driver version (default 12040)
 *   FAKE_NVML_GPUS        the devices' memory in MiB, comma-separated (at most
 *                         eight; empty for none), in place of the two defaults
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

#define MAX_DEVICES 8

static struct FakeDevice devices[MAX_DEVICES] = {
    {"Fake GPU 0", 8ULL * 1024 * 1024 * 1024},
    {"Fake GPU 1", 12ULL * 1024 * 1024 * 1024 + 1048575ULL},
    {"Fake GPU 2", 0}, {"Fake GPU 3", 0}, {"Fake GPU 4", 0},
    {"Fake GPU 5", 0}, {"Fake GPU 6", 0}, {"Fake GPU 7", 0},
};

/* The number of devices, after taking FAKE_NVML_GPUS into the table. */
static unsigned device_count(void) {
  const char *list = getenv("FAKE_NVML_GPUS");
  if (list == NULL) return 2;
  unsigned count = 0;
  while (*list != '\0' && count < MAX_DEVICES) {
    char *end = NULL;
    unsigned long long mib = strtoull(list, &end, 10);
    if (end == list) break;
    devices[count++].total_bytes = mib * 1024 * 1024;
    list = *end == ',' ? end + 1 : end;
  }
  return count;
}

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
  *version = env_int("FAKE_NVML_CUDA", 12040);
  return 0;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned *count) {
  *count = device_count();
  return 0;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t *device) {
  if (index >= device_count()) return 2;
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
