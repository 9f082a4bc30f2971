#pragma once
// Combined attenuation of a horizontal and a vertical code towards a target direction.

#include <string>

namespace model {

// The target's horizontal and vertical angle (degrees) in the frame of an antenna
// pointing at (antennaAzimuth, antennaElevation).
void ToPatternAngles(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, double& horizontal, double& vertical);

// The angles at which AttenuationDb reads the two curves: those of ToPatternAngles, the
// horizontal one brought into -180 to 180 degrees and the vertical one held within -90 to 90.
void ToAttenuationAngles(double targetAzimuth, double antennaAzimuth, double targetElevation,
                         double antennaElevation, double& horizontal, double& vertical);

// The loss in dB of a linear value, held within 0.01 to 1 first: from 0 to 40.
double LossDb(double linear);

// Loss in dB, from 0 to 40.
double AttenuationDb(double targetAzimuth, double antennaAzimuth, double targetElevation,
                     double antennaElevation, const std::string& horizontalCode,
                     const std::string& verticalCode);

}  // namespace model
