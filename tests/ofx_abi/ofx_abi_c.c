/* The declarations must compile as plain C too (plug-ins and kernels are
 * partly C); this file reports the record sizes as C sees them. */
#include "ofx/ofx_api.h"

size_t ofx_abi_c_plugin_size(void) { return sizeof(OfxPlugin); }
size_t ofx_abi_c_host_size(void) { return sizeof(OfxHost); }
size_t ofx_abi_c_property_suite_size(void) { return sizeof(OfxPropertySuiteV1); }
