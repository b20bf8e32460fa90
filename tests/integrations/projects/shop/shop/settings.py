"""A small Django project: a catalogue of items served as JSON."""

SECRET_KEY = "only-for-tests"
DEBUG = False
ALLOWED_HOSTS = ["testserver", "localhost"]
ROOT_URLCONF = "shop.urls"
INSTALLED_APPS = ["django.contrib.contenttypes", "items"]
MIDDLEWARE = [
    "quib.middleware.QuibMiddleware",
    "django.middleware.common.CommonMiddleware",
]
DATABASES = {}
USE_TZ = True
# The tests set QUIB (the keys of .quib/config.toml) to a database of their own.
