// ktv-services: the reference services of the framework (the GPDB table service) on one HTTP port.
#include "Services.hpp"

int main(int argc, char** argv) {
  CLI::App app{"ktv-services: reference services for the KTVantor framework"};
  ktvsvc::ServicesOptions options;
  ktvsvc::addServicesOptions(app, options);
  CLI11_PARSE(app, argc, argv);
  return ktvsvc::runServices(options);
}
