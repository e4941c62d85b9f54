// Beast's non-template code, for the units built with BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
