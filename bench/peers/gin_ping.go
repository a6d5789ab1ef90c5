package main

import (
	"net/http"

	"github.com/gin-gonic/gin"
)

func main() {
	gin.SetMode(gin.ReleaseMode)
	r := gin.New()
	r.Use(gin.Logger(), gin.Recovery())
	r.GET("/api/v2/system/ping", func(c *gin.Context) { c.String(http.StatusOK, "%d", 200) })
	_ = r.Run("127.0.0.1:8080")
}
