import os

from hypothesis import settings

# A modest example count in the normal run; QUORLITH_HYPOTHESIS=long for deliberate fuzzing.
settings.register_profile("default", max_examples=100, deadline=None)
settings.register_profile("long", max_examples=5000, deadline=None)
settings.load_profile(os.environ.get("QUORLITH_HYPOTHESIS", "default"))
