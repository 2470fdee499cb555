"""A Django ASGI application that serves only good.example (ALLOWED_HOSTS), for the HTTP/2 host tests."""

import django
from django.conf import settings

settings.configure(DEBUG=False, ALLOWED_HOSTS=["good.example"], ROOT_URLCONF=__name__, SECRET_KEY="not-secret",
                   MIDDLEWARE=[], LOGGING_CONFIG=None)
django.setup()

from django.core.asgi import get_asgi_application  # noqa: E402
from django.http import HttpRequest, HttpResponse  # noqa: E402
from django.urls import path  # noqa: E402


def where(request: HttpRequest) -> HttpResponse:
    return HttpResponse(request.build_absolute_uri(), content_type="text/plain")


urlpatterns = [path("where", where)]
app = get_asgi_application()
