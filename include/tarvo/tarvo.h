// The one header an application includes: databases and storages, objects, metaobjects,
// transactions and the typed C++ API (tarvo::typed). Thread-safety rules are those of the
// headers it includes.
#pragma once

#include "tarvo/class.h"
#include "tarvo/database.h"
#include "tarvo/error.h"
#include "tarvo/metaobject.h"
#include "tarvo/object.h"
#include "tarvo/persistent.h"
#include "tarvo/ref.h"
#include "tarvo/transaction.h"
