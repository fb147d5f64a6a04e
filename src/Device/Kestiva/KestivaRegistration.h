// Hands the watch family's device classes to the device layer's registration table
// (provideDeviceClass); library start-up calls it before duraridevInitialize. Start-up thread.
#pragma once

void provideKestivaDeviceClasses();
