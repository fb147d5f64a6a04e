// The front end's settings, waypoint, point-of-interest and plan commands: each moves one tree
// between the current device and an XML file, prints its progress and returns 0 or -1.
//
// Files are written as XML with one tab per level and the encoding name "utf-8"; floating-point
// values carry 17 significant digits. Every file is written through a temporary file and a
// rename. An unreadable or malformed input file, and an output file that cannot be written, end
// the command with -1 and a message; nothing is sent to the device then.
//
// Coordinates: the device classes take waypoint and POI positions in radians. A waypoint file
// may hold degrees instead; load_waypoints tells them apart by magnitude (see
// waypointInDegrees) and converts them.
//
// Main thread only; the device operations run their tasks on it.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

int save_waypoints(const std::string& file);
int load_waypoints(const std::string& file);
int read_pois(const std::string& file);
int write_pois(const std::string& file);
// Builds `count` test POIs of `type` into "<count>_POIS.xml", runs write_pois on it and deletes
// the file. Returns write_pois's result (-1 also when the file cannot be written).
int create_pois(unsigned count, unsigned type);
int read_settings(const std::string& file);
int write_settings(const std::string& file, const std::string& eraseNode);
int read_plans(const std::string& file);
int write_plans(const std::string& file);

// True when the waypoint's coordinates are degrees: a latitude or longitude whose magnitude
// exceeds pi cannot be radians. A value of exactly pi counts as radians.
bool waypointInDegrees(double latitude, double longitude);

// The "<count>_POIS.xml" tree of create_pois (Timestamp from the computer's clock).
boost::property_tree::ptree makeTestPois(unsigned count, unsigned type);
