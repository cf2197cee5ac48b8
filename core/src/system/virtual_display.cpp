/*
 * Both calls only print the requested index, plus resolution and refresh rate when plugging, to
 * stdout and flush it; no display changes.
 */
#include "system/virtual_display.h"

#include <cstdio>

namespace zvr::idd {

void VirtualDisplayManager::plug_monitor(uint32_t index, uint32_t width, uint32_t height, uint32_t refresh_rate) {
  std::printf("非 Windows 平台模擬：插入虛擬螢幕 #%u，解析度: %ux%u，更新率: %uHz\n", index, width, height, refresh_rate);
  std::fflush(stdout);
}

void VirtualDisplayManager::unplug_monitor(uint32_t index) {
  std::printf("非 Windows 平台模擬：拔除虛擬螢幕 #%u\n", index);
  std::fflush(stdout);
}

}  // namespace zvr::idd
