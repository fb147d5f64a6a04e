// Satellite-prediction data: the age of the data on a watch, downloads of the GPS and GLONASS
// ephemeris files from the web service, writing a GPS file into a watch, and the mobile device
// service's download.
//
// The download addresses carry the application key; they are shown with the key redacted.
// Main thread only.
#pragma once

#include <string>

// 0 asks for the GPS record, any other value for the GLONASS one; 0 or -1.
int printSgeeAge(int glonass);
// The GPS file into gpsPath and, unless glonassPath is empty, the GLONASS file; 0 or -1.
int download_sgee(const std::string& gpsPath, const std::string& glonassPath);
// Writes a GPS ephemeris file (at least 14 bytes: its issue date is at bytes 10 to 13) into
// the current watch; 0 or -1.
int write_sgee(const std::string& file);
// The mobile device service fetches the files; -1 without a service.
int do_download_sgee();
