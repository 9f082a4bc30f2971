#pragma once
// Combined attenuation of a horizontal and a vertical code towards a target direction.

#include <string>

namespace model {

// The target's horizontal and vertical angle (degrees) in the frame of an antenna
// pointing at (antennaAzimuth, antennaElevation).
void ToPatternAngles(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, double& horizontal, double& vertical);

// Loss in dB, from 0 to 40.
double AttenuationDb(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, const std::string& horizontalCode,
                     const std::string& verticalCode);

}  // namespace model
