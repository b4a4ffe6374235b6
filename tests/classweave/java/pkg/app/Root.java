// The one root class of the package tests; the listed classes are re-parented under it.
package app;

public class Root {
    public rt.Metaobject metaobject = rt.Metaobject.THE;
}
