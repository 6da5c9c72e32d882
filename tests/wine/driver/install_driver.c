/* Test only: installs the test driver into the current (scratch) Wine prefix: a demand-start
   kernel-driver service and the root device ROOT\VHCI_UDE\0000 bound to it. Wine starts the device
   with the driver when the prefix's wineserver next starts.
   Usage: install_driver.exe SERVICE-NAME DRIVER-PATH */
#include <windows.h>
// setupapi.h and initguid need windows.h first.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <stdio.h>

static int fail(const char *call) {
  fprintf(stderr, "install_driver: %s: error %lu\n", call, GetLastError());
  return 1;
}

static int create_service(const wchar_t *name, const wchar_t *path) {
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager");
  SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, path, NULL, NULL, NULL, NULL, NULL);
  if (!service && GetLastError() != ERROR_SERVICE_EXISTS) {
    CloseServiceHandle(manager);
    return fail("CreateService");
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

static int create_root_device(const wchar_t *service) {
  static const wchar_t hardware_id[] = L"root\\vhci_ude\0"; /* a multi-string: two zeros at the end */
  HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_SYSTEM, NULL);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  SP_DEVINFO_DATA device = {.cbSize = sizeof device};
  int result = 0;
  if (!SetupDiCreateDeviceInfoW(set, L"ROOT\\VHCI_UDE\\0000", &GUID_DEVCLASS_SYSTEM, NULL, NULL, 0, &device)) {
    result = fail("SetupDiCreateDeviceInfo");
  } else if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, (const BYTE *)hardware_id, sizeof hardware_id)) {
    result = fail("SetupDiSetDeviceRegistryProperty SPDRP_HARDWAREID");
  } else if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, (const BYTE *)service,
                                                (DWORD)((wcslen(service) + 1) * sizeof(wchar_t)))) {
    result = fail("SetupDiSetDeviceRegistryProperty SPDRP_SERVICE");
  } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    result = fail("SetupDiCallClassInstaller DIF_REGISTERDEVICE");
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: install_driver.exe SERVICE-NAME DRIVER-PATH\n");
    return 2;
  }
  if (create_service(argv[1], argv[2]) != 0 || create_root_device(argv[1]) != 0) return 1;
  printf("install_driver: service %ls and device ROOT\\VHCI_UDE\\0000 registered\n", argv[1]);
  return 0;
}
